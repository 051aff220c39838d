/*
 * kbuild_records.h -- the records that a 2.6 kernel's build leaves in a
 * module object, for the board checks, which build the modules against our
 * own kernel headers (these records are not in them):
 *
 * KERNEL_EXPORT(sym): what EXPORT_SYMBOL(sym) leaves for the module loader:
 *   the name in section __ksymtab_strings and the pair (address, name) in
 *   section __ksymtab. sym must be declared before.
 * MODULE_RECORD(name, init, exit): what the final link adds from the
 *   NAME.mod.c that modpost writes: the module record in section
 *   .gnu.linkonce.this_module, whose entry pointers the loader relocates.
 * MODULE_INFO_LINE(tag, text): one "tag=text" line in section .modinfo.
 */
#ifndef _MIVO_KBUILD_RECORDS_H
#define _MIVO_KBUILD_RECORDS_H

struct kbuild_export_record {
	unsigned long value;
	const char *name;
};

#define KERNEL_EXPORT(sym)						\
	static const char __kstrtab_##sym[]				\
	__attribute__((section("__ksymtab_strings"), used)) = #sym;	\
	static const struct kbuild_export_record __ksymtab_##sym	\
	__attribute__((section("__ksymtab"), used)) =			\
		{ (unsigned long)&sym, __kstrtab_##sym }

/* The name field of a 2.6 module record on a 32-bit machine is 60 bytes. */
struct kbuild_module_record {
	char name[60];
	int (*init)(void);
	void (*exit)(void);
};

#define MODULE_RECORD(modname, initfn, exitfn)				\
	static struct kbuild_module_record __this_module_record	\
	__attribute__((section(".gnu.linkonce.this_module"), used)) =	\
		{ modname, initfn, exitfn }

#define MODULE_INFO_LINE(tag, text)					\
	static const char __modinfo_##tag[]				\
	__attribute__((section(".modinfo"), used)) = #tag "=" text

#endif /* _MIVO_KBUILD_RECORDS_H */
