/* fifo_ops.h -- the module's FIFO, callable from C++ (see fifo_ops.c) */
/* clang-format off */
#ifndef _BENCH_FIFO_OPS_H
#define _BENCH_FIFO_OPS_H

#ifdef __cplusplus
extern "C" {
#endif

struct kfifo;

/* A FIFO of size bytes from the module's kfifo_alloc; NULL without memory. */
struct kfifo *bench_fifo_create(unsigned int size);
void bench_fifo_destroy(struct kfifo *fifo);
/* One 4-byte record in and out again: the bytes moved, 8. */
unsigned int bench_fifo_put_get_locked(struct kfifo *fifo, const void *in, void *out);
unsigned int bench_fifo_put_get_unlocked(struct kfifo *fifo, const void *in, void *out);

#ifdef __cplusplus
}
#endif

#endif /* _BENCH_FIFO_OPS_H */
