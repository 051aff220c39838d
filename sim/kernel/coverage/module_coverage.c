/*
 * module_coverage.c -- linked into each module of the coverage build only
 *
 * The module's counters live in its own object, which every rmmod unmaps, so
 * the stand-in's loader calls mivo_coverage_write() just before: it merges
 * them into the file that LLVM_PROFILE_FILE names (use %m, one per module).
 * The profile run-time's own entry points are hidden in the object.
 */
void __llvm_profile_initialize_file(void);
int __llvm_profile_write_file(void);
void mivo_coverage_write(void);
int atexit(void (*function)(void));

void mivo_coverage_write(void)
{
	__llvm_profile_initialize_file();
	__llvm_profile_write_file();
}

/*
 * The run-time refers to atexit(), which the C library keeps in its static
 * part; nothing calls it here (a handler left for the process's exit would
 * run unmapped code).
 */
int atexit(void (*function)(void))
{
	(void)function;
	return -1;
}
