/*
 * Supplies fatal runtime checks that report the file, line, expression and, for comparisons, both
 * values. A comparison macro calls a Compare_ function, which returns an empty string when the
 * relation holds and the printed operands when it does not; only a non-empty result is logged as
 * fatal. If another header has already defined CHECK_OP, its checks stay in force and only the
 * TRESPASS and debug-only macros are added here.
 */
#pragma once

#include <media/stagefright/foundation/ABase.h>
#include <media/stagefright/foundation/AString.h>
#include <utils/Log.h>

#include <type_traits>

// Two steps are needed because # does not expand its argument: used directly on __LINE__ it would
// yield the text "__LINE__" instead of the number.
#define LITERAL_TO_STRING_INTERNAL(x) #x
#define LITERAL_TO_STRING(x) LITERAL_TO_STRING_INTERNAL(x)

// android-base/logging.h brings its own CHECK family; keep that one when it is already there.
#ifndef CHECK_OP

namespace android {
namespace adebug {

// Turns a checked operand into text. The branch is chosen at compile time, so a type only has to
// compile in the branch it takes. Order matters: bool is also an integral type and must be caught
// first to print as a word.
template <class T>
void appendValue(AString* out, const T& v) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        out->append(v ? "true" : "false");
    } else if constexpr (std::is_enum_v<U>) {
        out->append(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        // Widening also keeps a char from reaching append(char): 'A' prints as 65.
        out->append(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<U>) {
        out->append(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
        out->append(static_cast<double>(v));
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        out->append("null");
    } else if constexpr (std::is_pointer_v<U>) {
        // Pointers print as addresses, C strings included, so a bad or unterminated one is not
        // read. The casts strip const and volatile because append takes a plain void*.
        out->append(const_cast<void*>(reinterpret_cast<const volatile void*>(v)));
    } else if constexpr (std::is_convertible_v<const U&, const AString&>) {
        out->append(static_cast<const AString&>(v));
    } else {
        // Lets checks compile for types that have no text form.
        out->append("?");
    }
}

// Integers of mixed signedness compare by value, as a reader of the check expects.
template <class A, class B>
constexpr bool less(const A& a, const B& b) {
    if constexpr (std::is_integral_v<A> && std::is_integral_v<B> &&
                  std::is_signed_v<A> != std::is_signed_v<B>) {
        if constexpr (std::is_signed_v<A>) {
            // The built-in comparison would turn -1 into a huge unsigned value, making -1 < 0u
            // false. Negatives are settled first, so the cast only sees values it preserves.
            return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
        } else {
            // Mirror case: nothing unsigned is below a negative b.
            return b >= 0 && a < static_cast<std::make_unsigned_t<B>>(b);
        }
    } else {
        return a < b;
    }
}

template <class A, class B>
constexpr bool equal(const A& a, const B& b) {
    if constexpr (std::is_integral_v<A> && std::is_integral_v<B> &&
                  std::is_signed_v<A> != std::is_signed_v<B>) {
        // Equal means neither is less. -1 and 4294967295u therefore differ, though the built-in ==
        // on 32-bit types calls them equal.
        return !less(a, b) && !less(b, a);
    } else {
        return a == b;
    }
}

// The holds expression refers to the parameters a and b by name. The " vs. " separator keeps a
// failure's result non-empty even when both operands print as nothing, which CHECK_OP relies on.
#define ADEBUG_MAKE_COMPARATOR(suffix, holds)          \
    template <class A, class B>                        \
    AString Compare_##suffix(const A& a, const B& b) { \
        AString res;                                   \
        if (!(holds)) {                                \
            appendValue(&res, a);                      \
            res.append(" vs. ");                       \
            appendValue(&res, b);                      \
        }                                              \
        return res;                                    \
    }

// The four orderings are all derived from less, so operand types need only operator< for them and
// operator== for EQ and NE.
ADEBUG_MAKE_COMPARATOR(EQ, equal(a, b))
ADEBUG_MAKE_COMPARATOR(NE, !equal(a, b))
ADEBUG_MAKE_COMPARATOR(LE, !less(b, a))
ADEBUG_MAKE_COMPARATOR(LT, less(a, b))
ADEBUG_MAKE_COMPARATOR(GE, !less(a, b))
ADEBUG_MAKE_COMPARATOR(GT, less(b, a))

#undef ADEBUG_MAKE_COMPARATOR

}  // namespace adebug
}  // namespace android

// The text is passed as an argument to "%s", so a percent sign in the condition, as in a % b, is
// not taken for a format.
#define CHECK(condition)                    \
    LOG_ALWAYS_FATAL_IF(!(condition), "%s", \
                        __FILE__ ":" LITERAL_TO_STRING(__LINE__) " CHECK(" #condition ") failed.")

// The operands are evaluated once, as function arguments. The do/while makes the macro a single
// statement, usable in an unbraced if/else. AString uses these checks itself, so the append
// overloads called on this path must not contain checks, or a failure could recurse.
#define CHECK_OP(x, y, suffix, op)                                                                 \
    do {                                                                                           \
        const ::android::AString ___res = ::android::adebug::Compare_##suffix(x, y);               \
        if (!___res.empty()) {                                                                     \
            ::android::AString ___full = __FILE__                                                  \
                    ":" LITERAL_TO_STRING(__LINE__) " CHECK_" #suffix "( " #x "," #y ") failed: "; \
            ___full.append(___res);                                                                \
            LOG_ALWAYS_FATAL("%s", ___full.c_str());                                               \
        }                                                                                          \
    } while (false)

#define CHECK_EQ(x, y) CHECK_OP(x, y, EQ, ==)
#define CHECK_NE(x, y) CHECK_OP(x, y, NE, !=)
#define CHECK_LE(x, y) CHECK_OP(x, y, LE, <=)
#define CHECK_LT(x, y) CHECK_OP(x, y, LT, <)
#define CHECK_GE(x, y) CHECK_OP(x, y, GE, >=)
#define CHECK_GT(x, y) CHECK_OP(x, y, GT, >)

#endif  // CHECK_OP

// The first argument, if given, must be a string literal, as it is joined to the format at compile
// time; values for its conversions may follow.
#define TRESPASS(...) \
    LOG_ALWAYS_FATAL(__FILE__ ":" LITERAL_TO_STRING(__LINE__) " Should not be here. " __VA_ARGS__)

#ifdef NDEBUG
// In NDEBUG builds the arguments disappear unevaluated, so they must not have side effects the
// program needs.
#define CHECK_DBG(condition)
#define CHECK_EQ_DBG(x, y)
#define CHECK_NE_DBG(x, y)
#define CHECK_LE_DBG(x, y)
#define CHECK_LT_DBG(x, y)
#define CHECK_GE_DBG(x, y)
#define CHECK_GT_DBG(x, y)
#define TRESPASS_DBG(...)
#else
#define CHECK_DBG CHECK
#define CHECK_EQ_DBG CHECK_EQ
#define CHECK_NE_DBG CHECK_NE
#define CHECK_LE_DBG CHECK_LE
#define CHECK_LT_DBG CHECK_LT
#define CHECK_GE_DBG CHECK_GE
#define CHECK_GT_DBG CHECK_GT
#define TRESPASS_DBG TRESPASS
#endif
