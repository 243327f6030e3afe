#pragma once

#include <stddef.h>
#include <stdint.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace android {

class IBinder;
class IPCThreadState;

// A transaction's data, in the platform's wire format: host byte order, every item padded to four
// bytes with zeros. Binder objects written into a parcel stay usable in this process only; file
// descriptors also travel to other processes. A parcel filled from foreign bytes (setData) never
// turns them into objects.
class Parcel {
  public:
    Parcel();
    ~Parcel();

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;

    status_t setDataSize(size_t size);
    void setDataPosition(size_t pos) const;
    status_t setDataCapacity(size_t size);
    status_t setData(const uint8_t* buffer, size_t len);

    void freeData();

    status_t errorCheck() const;
    void setError(status_t err);

    // Writes the interface token: strict-mode policy, work source, the 'SYST' header and the
    // descriptor.
    status_t writeInterfaceToken(const String16& interface);
    status_t writeInterfaceToken(const char16_t* str, size_t len);

    // Reads an interface token and tells whether it names this binder's interface.
    bool checkInterface(IBinder* binder) const;
    bool enforceInterface(const String16& interface, IPCThreadState* threadState = nullptr) const;
    bool enforceInterface(const char16_t* interface, size_t len,
                          IPCThreadState* threadState = nullptr) const;

    status_t write(const void* data, size_t len);
    void* writeInplace(size_t len);
    status_t writeUnpadded(const void* data, size_t len);
    status_t writeInt32(int32_t val);
    status_t writeUint32(uint32_t val);
    status_t writeInt64(int64_t val);
    status_t writeUint64(uint64_t val);
    status_t writeFloat(float val);
    status_t writeDouble(double val);
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    status_t writeString16(const std::unique_ptr<String16>& str);
    status_t writeString16(const std::optional<String16>& str);
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeUtf8AsUtf16(const std::string& str);
    status_t writeUtf8AsUtf16(const std::unique_ptr<std::string>& str);
    status_t writeUtf8AsUtf16(const std::optional<std::string>& str);
    status_t writeStrongBinder(const sp<IBinder>& val);
    status_t writeBool(bool val);
    status_t writeChar(char16_t val);
    status_t writeByte(int8_t val);
    status_t writeByteVector(const std::vector<int8_t>& val);
    status_t writeByteVector(const std::vector<uint8_t>& val);
    status_t writeInt32Vector(const std::vector<int32_t>& val);

    // The success status (int32 0).
    status_t writeNoException();

    status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    status_t readInt32(int32_t* pArg) const;
    uint32_t readUint32() const;
    status_t readUint32(uint32_t* pArg) const;
    int64_t readInt64() const;
    status_t readInt64(int64_t* pArg) const;
    uint64_t readUint64() const;
    status_t readUint64(uint64_t* pArg) const;
    float readFloat() const;
    status_t readFloat(float* pArg) const;
    double readDouble() const;
    status_t readDouble(double* pArg) const;
    bool readBool() const;
    status_t readBool(bool* pArg) const;
    char16_t readChar() const;
    status_t readChar(char16_t* pArg) const;
    int8_t readByte() const;
    status_t readByte(int8_t* pArg) const;

    const char* readCString() const;
    String8 readString8() const;
    status_t readString8(String8* pArg) const;
    String16 readString16() const;
    status_t readString16(String16* pArg) const;
    status_t readString16(std::unique_ptr<String16>* pArg) const;
    status_t readString16(std::optional<String16>* pArg) const;
    const char16_t* readString16Inplace(size_t* outLen) const;
    status_t readUtf8FromUtf16(std::string* str) const;
    status_t readUtf8FromUtf16(std::unique_ptr<std::string>* str) const;
    status_t readUtf8FromUtf16(std::optional<std::string>* str) const;

    sp<IBinder> readStrongBinder() const;
    status_t readStrongBinder(sp<IBinder>* val) const;
    status_t readNullableStrongBinder(sp<IBinder>* val) const;

    status_t readByteVector(std::vector<int8_t>* val) const;
    status_t readByteVector(std::vector<uint8_t>* val) const;
    status_t readInt32Vector(std::vector<int32_t>* val) const;

    // A file-descriptor object; with takeOwnership the parcel closes fd when it lets go of it.
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    // Writes a close-on-exec copy of fd, owned by the parcel.
    status_t writeDupFileDescriptor(int fd);
    // The descriptor of the file-descriptor object at the current position, or BAD_TYPE. It stays
    // owned by the parcel: dup it to keep it.
    int readFileDescriptor() const;
    bool hasFileDescriptors() const;

    // Objects held by this parcel: binders and file descriptors.
    size_t objectsCount() const;

  private:
    // The host transport's view of the objects (binder/host_test.h).
    friend size_t host_parcel_binder_count(const Parcel& parcel);
    friend std::vector<std::pair<size_t, int>> host_parcel_fds(const Parcel& parcel);
    friend status_t host_parcel_adopt_fds(Parcel* parcel, const std::vector<uint32_t>& offsets,
                                          const std::vector<int>& fds);

    template <typename T>
    status_t writeAligned(T val);
    template <typename T>
    status_t readAligned(T* pArg) const;
    status_t growData(size_t len);
    status_t readFlatBinder(sp<IBinder>* val, bool nullable) const;

    std::vector<uint8_t> mData;
    mutable size_t mDataPos = 0;
    status_t mError = NO_ERROR;
    struct Object {
        size_t offset;
        sp<IBinder> binder;
        int fd = -1;  // a file-descriptor object when >= 0
        bool ownsFd = false;
    };
    std::vector<Object> mObjects;

    void releaseObject(Object& o);
    status_t adoptFds(const std::vector<uint32_t>& offsets, const std::vector<int>& fds);

    Parcel(const Parcel& o) = delete;
    Parcel& operator=(const Parcel& o) = delete;
};

}  // namespace android
