/*
 * Converts between binders and typed interfaces. interface_cast calls the interface's asInterface,
 * which first asks the binder for a local implementation through queryLocalInterface and wraps the
 * binder in a Bp proxy when there is none. onAsBinder goes the other way: a BnInterface is its own
 * binder, while a BpInterface hands out its remote. The two META_INTERFACE macros declare and
 * define the members this depends on, with the descriptor string as the key that decides between
 * local object and proxy.
 */
#pragma once

#include <binder/Binder.h>
#include <utils/Log.h>
#include <utils/String16.h>

#include <memory>

namespace android {

// Base of every binder interface.
class IInterface : public virtual RefBase {
  public:
    IInterface();
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

  protected:
    virtual ~IInterface();
    virtual IBinder* onAsBinder() = 0;
};

// A non-null result does not prove that the binder implements INTERFACE: the asInterface generated
// below wraps a binder that fails to answer to the descriptor in a proxy without comparing names.
// A null obj gives null. Use checked_interface_cast where the type is in doubt.
template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

// As interface_cast, but null unless the binder names INTERFACE's descriptor.
template <typename INTERFACE>
inline sp<INTERFACE> checked_interface_cast(const sp<IBinder>& obj) {
    // The null test has to come first because the descriptor is read through obj.
    if (obj == nullptr || obj->getInterfaceDescriptor() != INTERFACE::descriptor) {
        return nullptr;
    }
    return interface_cast<INTERFACE>(obj);
}

// Local implementation of INTERFACE.
template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
  public:
    virtual sp<IInterface> queryLocalInterface(const String16& _descriptor);
    virtual const String16& getInterfaceDescriptor() const;

  protected:
    typedef INTERFACE BaseInterface;
    virtual IBinder* onAsBinder();
};

// Proxy implementation of INTERFACE over a remote binder.
template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
  public:
    explicit BpInterface(const sp<IBinder>& remote);

  protected:
    typedef INTERFACE BaseInterface;
    virtual IBinder* onAsBinder();
};

// Goes inside the interface class and takes the name without its leading I:
// DECLARE_META_INTERFACE(Memory) declares the members of IMemory. It ends in a public section, so
// declarations after it are public whatever the access was before. The matching IMPLEMENT macro
// belongs in a single source file, since it defines static data and non-inline functions.
#define DECLARE_META_INTERFACE(INTERFACE)                                                         \
  public:                                                                                         \
    static const ::android::String16 descriptor;                                                  \
    static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder>& obj); \
    virtual const ::android::String16& getInterfaceDescriptor() const;                            \
    I##INTERFACE();                                                                               \
    virtual ~I##INTERFACE();                                                                      \
    static bool setDefaultImpl(std::unique_ptr<I##INTERFACE> impl);                               \
    static const std::unique_ptr<I##INTERFACE>& getDefaultImpl();                                 \
                                                                                                  \
  private:                                                                                        \
    static std::unique_ptr<I##INTERFACE> default_impl;                                            \
                                                                                                  \
  public:

// Pastes the u prefix onto a string literal, so "a.b" becomes the UTF-16 literal u"a.b"; a NAME
// that is a run-time string cannot work here.
#define __IINTF_CONCAT(x, y) (x##y)

// The device build also checks NAME against a list of hand-written interfaces it allows; the
// host build leaves that check out.
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME) \
    DO_NOT_DIRECTLY_USE_ME_IMPLEMENT_META_INTERFACE(INTERFACE, NAME)

// Bp##INTERFACE must be a complete type where this expands, as asInterface constructs one. The
// static_cast there relies on queryLocalInterface returning an object only for a matching
// descriptor, and intr takes its own reference before the temporary sp goes away. setDefaultImpl
// aborts once a default is set, even if the new impl is null; before that, a null impl returns
// false and changes nothing. The static string precedes descriptor because descriptor is
// initialised from it.
#define DO_NOT_DIRECTLY_USE_ME_IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                        \
    const ::android::StaticString16 I##INTERFACE##_descriptor_static_str16(                     \
            __IINTF_CONCAT(u, NAME));                                                           \
    const ::android::String16 I##INTERFACE::descriptor(I##INTERFACE##_descriptor_static_str16); \
    const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const {                   \
        return I##INTERFACE::descriptor;                                                        \
    }                                                                                           \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                                      \
            const ::android::sp<::android::IBinder>& obj) {                                     \
        ::android::sp<I##INTERFACE> intr;                                                       \
        if (obj != nullptr) {                                                                   \
            intr = static_cast<I##INTERFACE*>(                                                  \
                    obj->queryLocalInterface(I##INTERFACE::descriptor).get());                  \
            if (intr == nullptr) {                                                              \
                intr = new Bp##INTERFACE(obj);                                                  \
            }                                                                                   \
        }                                                                                       \
        return intr;                                                                            \
    }                                                                                           \
    std::unique_ptr<I##INTERFACE> I##INTERFACE::default_impl;                                   \
    bool I##INTERFACE::setDefaultImpl(std::unique_ptr<I##INTERFACE> impl) {                     \
        LOG_ALWAYS_FATAL_IF(I##INTERFACE::default_impl,                                         \
                            "setDefaultImpl() called twice: a default is already set");         \
        if (impl) {                                                                             \
            I##INTERFACE::default_impl = std::move(impl);                                       \
            return true;                                                                        \
        }                                                                                       \
        return false;                                                                           \
    }                                                                                           \
    const std::unique_ptr<I##INTERFACE>& I##INTERFACE::getDefaultImpl() {                       \
        return I##INTERFACE::default_impl;                                                      \
    }                                                                                           \
    I##INTERFACE::I##INTERFACE() {}                                                             \
    I##INTERFACE::~I##INTERFACE() {}

// For use in an onTransact body: on a mismatch it returns PERMISSION_DENIED from the enclosing
// function, not just from the block. Put it before reading arguments, since the check consumes the
// interface token at the front of data. The interface and reply arguments are unused, and do/while
// makes the macro a single statement.
#define CHECK_INTERFACE(interface, data, reply) \
    do {                                        \
        if (!(data).checkInterface(this)) {     \
            return PERMISSION_DENIED;           \
        }                                       \
    } while (false)

template <typename INTERFACE>
inline sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16& _descriptor) {
    // RefBase is a virtual base of both INTERFACE and BBinder, so the object has one reference
    // count and the returned pointer keeps the binder alive too.
    if (_descriptor == INTERFACE::descriptor) return this;
    return nullptr;
}

template <typename INTERFACE>
inline const String16& BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    // Both bases have a function of this name. The qualified call picks INTERFACE's and bypasses
    // virtual dispatch, which would otherwise come back here and recurse.
    return INTERFACE::getInterfaceDescriptor();
}

template <typename INTERFACE>
IBinder* BnInterface<INTERFACE>::onAsBinder() {
    return this;
}

template <typename INTERFACE>
inline BpInterface<INTERFACE>::BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

template <typename INTERFACE>
inline IBinder* BpInterface<INTERFACE>::onAsBinder() {
    // The proxy keeps the reference; a caller that needs the binder beyond the proxy's life must
    // take its own sp.
    return remote();
}

}  // namespace android
