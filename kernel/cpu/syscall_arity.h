// The rules the generated syscall_check.cpp applies to each system-call handler's declared type
// against the argument count of its table line. The dispatcher hands a handler a0-a3 as they
// came and, for a count of 5 or 6, the 5th and 6th words from the user stack in the frame's
// argument area; a handler that takes the frame runs with sp at the frame, so in o32 terms the
// frame is its argument passed by value (never its address in a0).
#pragma once

struct pt_regs;

namespace syscall_arity {

template <class A, class B> constexpr bool same = false;
template <class A> constexpr bool same<A, A> = true;

// The frame taken whole, and the mistake of taking its address from a0.
template <class T> constexpr bool is_frame = same<T, pt_regs> || same<T, const pt_regs>;
template <class T>
constexpr bool is_frame_address = same<T, pt_regs *> || same<T, const pt_regs *> ||
				  same<T, pt_regs &> || same<T, const pt_regs &>;

template <class T> constexpr bool is_reference = false;
template <class T> constexpr bool is_reference<T &> = true;

// The bytes an argument occupies in the argument words: 4 or less, 8 (a 64-bit value, which
// starts on an even word), or anything else: unusable, counted as too many.
constexpr unsigned too_many = 100;
template <class T> constexpr unsigned arg_bytes()
{
	if constexpr (is_frame<T>)
		return too_many;
	else if constexpr (is_reference<T>)
		return 4;
	else if constexpr (sizeof(T) <= 4)
		return 4;
	else if constexpr (sizeof(T) == 8)
		return 8;
	else
		return too_many;
}

template <class F> struct handler;
template <class R, class... A> struct handler<R (*)(A...)> {
	static constexpr bool returns_long = same<R, long>;
	static constexpr unsigned params = sizeof...(A);
	static constexpr bool takes_frame = params == 1 && (is_frame<A> && ...);
	static constexpr bool takes_frame_address = (is_frame_address<A> || ...);
	// The argument words the parameters need, in the o32 convention.
	static constexpr unsigned words()
	{
		const unsigned bytes[] = {arg_bytes<A>()..., 0};
		unsigned w = 0;
		for (unsigned i = 0; i < params; i++) {
			if (bytes[i] == too_many)
				return too_many;
			w = bytes[i] == 8 ? (w + 1) / 2 * 2 + 2 : w + 1;
		}
		return w;
	}
};

// A handler's result is the word the dispatcher converts: long, as every handler returns.
template <class F> constexpr bool returns_long = handler<F>::returns_long;

// Count 1 to 6: no more parameter words than the count (fewer is fine: a word it does not
// read is harmless), and not the frame.
template <class F> constexpr bool fits_words(unsigned count)
{
	using h = handler<F>;
	return !h::takes_frame_address && h::words() <= count;
}

// Count 0: the frame (by value) or nothing.
template <class F>
constexpr bool frame_or_nothing = handler<F>::params == 0 || handler<F>::takes_frame;

// Count 0r: ordinary arguments, at most the four register words.
template <class F> constexpr bool fits_registers = fits_words<F>(4);

} // namespace syscall_arity
