// SPDX-License-Identifier: GPL-2.0-or-later
// Fixed-width kernel types. The byte-order and checksum types are distinct
// types, as sparse's __bitwise makes them: mixing one with a plain integer,
// or with another of them, without a conversion does not compile.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// System headers (the C library's, libmnl's) include this path for the
// user-space API's types; those come first so that both can meet. Their
// __be16 and the like are plain integers and take other names here.
#define __be16 __uapi_be16
#define __be32 __uapi_be32
#define __be64 __uapi_be64
#define __le16 __uapi_le16
#define __le32 __uapi_le32
#define __le64 __uapi_le64
#define __sum16 __uapi_sum16
#define __wsum __uapi_wsum
#include_next <linux/types.h>
#undef __be16
#undef __be32
#undef __be64
#undef __le16
#undef __le32
#undef __le64
#undef __sum16
#undef __wsum

// glibc's <sys/stat.h> reaches this file inside extern "C".
extern "C++" {

// The same base types as the Linux user-space headers, so both can meet.
using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s8 = signed char;
using s16 = short;
using s32 = int;
using s64 = long long;

using __u8 = u8;
using __u16 = u16;
using __u32 = u32;
using __u64 = u64;
using __s32 = s32;

// Sparse's mark on a cast between a type below and its integer; here those
// casts are the types' explicit conversions, and the mark is for readers.
#ifndef __force
#define __force
#endif

namespace kern {

// Only a literal 0 converts to a pointer to it: sparse lets a constant 0
// stand for any of these types, and nothing else.
struct bitwise_zero;

// A value of integer type T whose meaning (byte order, checksum) is Tag.
// Packed so that gcc lays it out inside packed header structs; the member's
// own alignment keeps the integer's (or Align, for the header fields that
// only 2-byte alignment can be promised for, see bitwise_a2 below).
template <class T, class Tag, std::size_t Align = sizeof(T)>
class __attribute__((packed)) bitwise {
public:
	bitwise() = default;
	constexpr bitwise(bitwise_zero *) : v_(0) {}
	template <std::integral I>
	constexpr explicit bitwise(I v) : v_(static_cast<T>(v))
	{
	}
	// The same value at another alignment.
	template <std::size_t A>
		requires(A != Align)
	constexpr bitwise(bitwise<T, Tag, A> o) : v_(o.v_)
	{
	}

	template <std::integral I>
		requires(!std::same_as<I, bool>)
	constexpr explicit operator I() const
	{
		return static_cast<I>(v_);
	}
	// As in C, a value is true when not zero, and converts to bool without
	// a cast (bool df = frag_off & htons(IP_DF)). A pointer to a member of
	// this very type converts to bool and nothing else, so the value does
	// not take part in arithmetic, nor compare with another type's.
	using truth = void (bitwise::*)();
	constexpr operator truth() const { return v_ ? &bitwise::truth_value : nullptr; }

	friend constexpr bool operator==(bitwise a, bitwise b) { return a.v_ == b.v_; }
	// x == 0: better than comparing both as truth values.
	friend constexpr bool operator==(bitwise a, bitwise_zero *) { return a.v_ == 0; }
	friend constexpr bitwise operator&(bitwise a, bitwise b) { return bitwise(a.v_ & b.v_); }
	friend constexpr bitwise operator|(bitwise a, bitwise b) { return bitwise(a.v_ | b.v_); }
	friend constexpr bitwise operator^(bitwise a, bitwise b) { return bitwise(a.v_ ^ b.v_); }
	constexpr bitwise operator~() const { return bitwise(static_cast<T>(~v_)); }
	constexpr bitwise &operator&=(bitwise b)
	{
		v_ &= b.v_;
		return *this;
	}
	constexpr bitwise &operator|=(bitwise b)
	{
		v_ |= b.v_;
		return *this;
	}
	constexpr bitwise &operator^=(bitwise b)
	{
		v_ ^= b.v_;
		return *this;
	}

private:
	template <class, class, std::size_t>
	friend class bitwise;
	void truth_value() {}
	T v_ __attribute__((aligned(Align)));
};

// Mixed alignments of one type meet at the natural one.
template <class T, class Tag, std::size_t A, std::size_t B>
	requires(A != B)
constexpr bool operator==(bitwise<T, Tag, A> a, bitwise<T, Tag, B> b)
{
	return static_cast<T>(a) == static_cast<T>(b);
}
template <class T, class Tag, std::size_t A, std::size_t B>
	requires(A != B)
constexpr bitwise<T, Tag> operator&(bitwise<T, Tag, A> a, bitwise<T, Tag, B> b)
{
	return bitwise<T, Tag>(static_cast<T>(a) & static_cast<T>(b));
}
template <class T, class Tag, std::size_t A, std::size_t B>
	requires(A != B)
constexpr bitwise<T, Tag> operator|(bitwise<T, Tag, A> a, bitwise<T, Tag, B> b)
{
	return bitwise<T, Tag>(static_cast<T>(a) | static_cast<T>(b));
}
template <class T, class Tag, std::size_t A, std::size_t B>
	requires(A != B)
constexpr bitwise<T, Tag> operator^(bitwise<T, Tag, A> a, bitwise<T, Tag, B> b)
{
	return bitwise<T, Tag>(static_cast<T>(a) ^ static_cast<T>(b));
}

struct be_tag;
struct le_tag;
struct sum16_tag;
struct wsum_tag;

// Header structs here are only 2-byte aligned (see linux/ip.h), so their
// 32-bit fields are too: an object of the 4-byte aligned type there would
// be misaligned, which the sanitizers rightly report. It converts to and
// from the natural type without a cast; a __be32 * cannot point at it.
template <class B>
struct bitwise_a2_of;
template <class T, class Tag>
struct bitwise_a2_of<bitwise<T, Tag>> {
	using type = bitwise<T, Tag, 2>;
};
template <class B>
using bitwise_a2 = typename bitwise_a2_of<B>::type;

} // namespace kern

using __be16 = kern::bitwise<u16, kern::be_tag>;
using __be32 = kern::bitwise<u32, kern::be_tag>;
using __be64 = kern::bitwise<u64, kern::be_tag>;
using __le16 = kern::bitwise<u16, kern::le_tag>;
using __le32 = kern::bitwise<u32, kern::le_tag>;
using __le64 = kern::bitwise<u64, kern::le_tag>;
using __sum16 = kern::bitwise<u16, kern::sum16_tag>;
using __wsum = kern::bitwise<u32, kern::wsum_tag>;

static_assert(sizeof(__be16) == 2 && alignof(__be16) == 2);
static_assert(sizeof(__be32) == 4 && alignof(__be32) == 4);
static_assert(sizeof(__be64) == 8 && alignof(__be64) == 8);
static_assert(sizeof(kern::bitwise_a2<__be32>) == 4 && alignof(kern::bitwise_a2<__be32>) == 2);
static_assert(std::is_trivially_copyable_v<__be32> && std::is_standard_layout_v<__be32>);

} // extern "C++"

using gfp_t = unsigned int;
