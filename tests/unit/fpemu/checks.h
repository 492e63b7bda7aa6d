// What the host and MPFR comparisons share: the arithmetic operations by kind, how their
// operands are drawn, and the library call.
#pragma once

#include <utility>

#include "operands.h"

namespace fptest {

enum class op { add, sub, mul, div, sqrt };
constexpr op arith_ops[] = {op::add, op::sub, op::mul, op::div, op::sqrt};

inline const char *op_name(op o)
{
	static const char *const names[] = {"add", "sub", "mul", "div", "sqrt"};
	return names[int(o)];
}

inline bool is_binary(op o) { return o != op::sqrt; }

// Operands drawn for the operation's hard cases; the square root's second one is 0.
template <class T>
std::pair<typename T::bits, typename T::bits> draw(op o, operands<T> &g)
{
	switch (o) {
	case op::add:
	case op::sub:
		return g.add_pair();
	case op::mul:
		return g.mul_pair();
	case op::div:
		return g.div_pair();
	default:
		return {g.sqrt_operand(), 0};
	}
}

template <class T>
bool has_nan(op o, typename T::bits x, typename T::bits y)
{
	return is_nan<T>(x) || (is_binary(o) && is_nan<T>(y));
}

// The library's result and cause field, in the mode, flush bit as asked.
template <class T>
outcome lib_arith(op o, typename T::bits x, typename T::bits y, int mode, bool flush = false)
{
	set_lib_mode(mode, flush);
	typename T::lib r;
	switch (o) {
	case op::add:
		r = T::add({x}, {y});
		break;
	case op::sub:
		r = T::sub({x}, {y});
		break;
	case op::mul:
		r = T::mul({x}, {y});
		break;
	case op::div:
		r = T::div({x}, {y});
		break;
	default:
		r = T::sqrt({x});
		break;
	}
	return {r.bits, ieee754_getcx()};
}

template <class T>
std::string describe_arith(op o, const char *suffix, int mode, typename T::bits x,
	typename T::bits y, const outcome &got, const outcome &want)
{
	std::string what = std::string(T::name) + " " + op_name(o) + suffix;
	if (is_binary(o))
		return describe(what, mode, {x, y}, T::total, got, want, T::total);
	return describe(what, mode, {x}, T::total, got, want, T::total);
}

} // namespace fptest
