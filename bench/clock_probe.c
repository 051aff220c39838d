/* The core's clock as it runs now, for the wall-time rows of scripts/bench.sh:
 * a chain of dependent additions takes one cycle each. Prints GHz. */
#include <stdio.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
static double seconds(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(void)
{
	const long rounds = 50000000; /* of 8 additions */
	unsigned long x = 0;
	double start = seconds(), host;
	long i;

	for (i = 0; i < rounds; i++)
		__asm__ volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
				 "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
	host = seconds() - start;
	printf("%.2f\n", (double)x / host / 1e9);
	return x == 8UL * (unsigned long)rounds ? 0 : 1;
}
#else
int main(void)
{
	printf("n/a\n"); /* no chain of known latency here */
	return 0;
}
#endif
