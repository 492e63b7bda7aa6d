// The interpreter-script format: a file starting with "#!" names the program that runs it,
// with at most one argument; the argument list is rewritten and the search starts again with
// the interpreter's file.
#include <tavro/binfmts.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/namei.h>
#include <tavro/string.h>

int load_script(binprm *bprm, pt_regs *regs);

binfmt script_format = {
	.next = nullptr,
	.owner = nullptr,
	.load_binary = load_script,
	.load_library = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

namespace {
bool blank(char c)
{
	return c == ' ' || c == '\t';
}
} // namespace

int load_script(binprm *bprm, pt_regs *regs)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!' || bprm->sh_bang)
		return -ENOEXEC;
	// A script's interpreter may not itself be a script: the flag stops a second one.
	bprm->sh_bang = 1;
	allow_write_access(bprm->f);
	fput(bprm->f);
	bprm->f = nullptr;

	char *buf = bprm->buf;
	buf[sizeof(bprm->buf) - 1] = 0;
	char *end = static_cast<char *>(memchr(buf, '\n', sizeof(bprm->buf) - 1));
	if (!end)
		end = buf + sizeof(bprm->buf) - 1;
	*end = 0;
	while (end > buf) {
		end--;
		if (!blank(*end))
			break;
		*end = 0;
	}

	char *cp = buf + 2;
	while (blank(*cp))
		cp++;
	if (!*cp)
		return -ENOEXEC; // no interpreter named
	char *i_name = cp;
	while (*cp && !blank(*cp))
		cp++;
	char *i_arg = nullptr;
	while (blank(*cp))
		*cp++ = 0;
	if (*cp)
		i_arg = cp; // the rest of the line, inner blanks included

	char interp[sizeof(bprm->buf)];
	strcpy(interp, i_name);

	// The argument list becomes: interpreter, [its argument], the script's path, argv[1]...
	remove_arg_zero(bprm);
	char *s = const_cast<char *>(bprm->filename);
	int retval = copy_strings_kernel(1, &s, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		retval = copy_strings_kernel(1, &i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	s = interp;
	retval = copy_strings_kernel(1, &s, bprm);
	if (retval)
		return retval;
	bprm->argc++;

	file *f = open_exec(interp);
	if (is_err(f))
		return ptr_err(f);
	bprm->f = f;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm, regs);
}

int init_script_binfmt()
{
	return register_binfmt(&script_format);
}
