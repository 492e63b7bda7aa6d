/* Input editing and echo under the local, input and output flags: flags set (local, input,
   output) and cleared (local, input), the bytes typed, the echo the driver is asked to send and
   the line the reader gets, hand-derived from the line discipline's rules (ECHOPRT's backslash
   and slash, the kill without ECHOKE, reprint, literal next, a tab's erase back to the column
   the line had, the input conversions). The in-kernel terminal test and the guest terminal
   program (on this system and under qemu-mipsel) both run these rows as
   EDIT(local on, local off, input on, input off, output on, typed, echo, line). */
EDIT(ECHOPRT, 0, 0, 0, 0, "ab\x7f\x7f" "c\n", "ab\\ba/c\r\n", "c\n")
EDIT(ECHOPRT, 0, 0, 0, 0, "abc\x7f" "d\n", "abc\\c/d\r\n", "abd\n")
EDIT(0, ECHOKE, 0, 0, 0, "ab\x15" "c\n", "ab^U\r\nc\r\n", "c\n")
EDIT(0, ECHOKE | ECHOK, 0, 0, 0, "ab\x15" "c\n", "ab^Uc\r\n", "c\n")
EDIT(0, 0, 0, 0, 0, "ab\x15\n", "ab\b \b\b \b\r\n", "\n")
EDIT(0, 0, 0, 0, 0, "ab\x12\n", "ab^R\r\nab\r\n", "ab\n")
EDIT(0, 0, 0, 0, 0, "\x16\x03\n", "^\b^C\r\n", "\x03\n")
EDIT(0, 0, 0, 0, 0, "foo bar\x17\n", "foo bar\b \b\b \b\b \b\r\n", "foo \n")
EDIT(0, 0, 0, 0, 0, "a\t\x7f\n", "a\t\b\b\b\b\b\b\b\r\n", "a\n")
EDIT(0, 0, 0, 0, 0, "\x01\t\x7f\n", "^A\t\b\b\b\b\b\b\r\n", "\x01\n")
EDIT(0, ECHOCTL, 0, 0, 0, "\x01\t\x7f\n", "\x01\t\b\b\b\b\b\b\b\b\r\n", "\x01\n")
EDIT(0, 0, 0, 0, XTABS, "a\tb\n", "a       b\r\n", "a\tb\n")
EDIT(0, 0, IUCLC, 0, 0, "AbC\n", "abc\r\n", "abc\n")
EDIT(0, IEXTEN, IUCLC, 0, 0, "AbC\n", "AbC\r\n", "AbC\n")
EDIT(0, 0, ISTRIP, 0, 0, "\xc1\n", "A\r\n", "A\n")
EDIT(0, 0, IGNCR, 0, 0, "a\rb\n", "ab\r\n", "ab\n")
EDIT(0, 0, 0, ICRNL, 0, "a\rb\n", "a^Mb\r\n", "a\rb\n")
EDIT(0, 0, PARMRK, 0, 0, "\xff\n", "\xff\r\n", "\xff\xff\n")
EDIT(0, ECHOE, 0, 0, 0, "ab\x15" "c\n", "ab^U\r\nc\r\n", "c\n")
EDIT(0, 0, 0, 0, 0, "a\x01\x15\n", "a^A\b \b\b \b\b \b\r\n", "\n")
EDIT(ECHOPRT, 0, 0, 0, 0, "a\x01\x7f\x7f\n", "a^A\\^Aa/\r\n", "\n")
EDIT(0, IEXTEN, 0, 0, 0, "ab\x17\x16" "c\x12\n", "ab^W^Vc^R\r\n", "ab\x17\x16" "c\x12\n")
EDIT(0, ECHO, 0, 0, 0, "ab\x12\n", "", "ab\x12\n")
EDIT(0, 0, 0, 0, 0, "a\x16\x7f\n", "a^\b^?\r\n", "a\x7f\n")
EDIT(0, 0, 0, 0, 0, "\x7f" "ab\x04", "ab", "ab")
EDIT(0, 0, 0, 0, 0, "ab\x04" "cd\n", "abcd\r\n", "ab")
EDIT(0, 0, 0, 0, 0, "a \xe9t\xe9\x17\n", "a \xe9t\xe9\b \b\b \b\b \b\r\n", "a \n")
EDIT(0, 0, IUCLC, 0, 0, "\xc9T\xde\xd7\n", "\xe9t\xfe\xd7\r\n", "\xe9t\xfe\xd7\n")
