/* Numbers shared by the test driver tk_dev and its tests (C and C++). */
#ifndef TK_DEV_H
#define TK_DEV_H

#define TK_MAJOR 240
#define TK_MINORS 2
#define TK_IRQ 40
#define TK_PHYS 0x90000000UL
#define TK_LENGTH 0x10
#define TK_REG_STATUS 0x0 /* bit 0: interrupt pending; write 1 to acknowledge */
#define TK_REG_SCRATCH 0x4
#define TK_REG_WORDS 0x8 /* four 16-bit words that read as they are stored */
#define TK_WORDS 4
#define TK_BUFFER 64

#define TK_IOC_PATTERN 1
#define TK_IOC_ECHO 2
#define TK_IOC_SIGNEXT 3
#define TK_IOC_MASKED 4
#define TK_IOC_UNMASKED 5
#define TK_IOC_SLEEP_IN_IRQ 6
#define TK_IOC_TIME 7
#define TK_IOC_BAD_COOKIE 8
#define TK_IOC_COPY_IRQS_OFF 9   /* copy_to_user inside local_irq_save */
#define TK_IOC_ALLOC_IRQS_OFF 10 /* kmalloc(GFP_KERNEL) inside local_irq_save */
#define TK_IOC_ALLOC 11          /* kmalloc(GFP_KERNEL) and kfree */
#define TK_IOC_SLEEP 12          /* an interruptible sleep that only a signal ends */
#define TK_IOC_READ_WORDS 13     /* arg readw of the words in turn; result: their sum */
#define TK_IOC_LOCK 14           /* a zeroed lock taken; arg: spin_lock_init it first */
#define TK_IOC_GROUP_MASKED 15   /* four words that the handler reads, stored masked */
#define TK_IOC_GROUP_UNMASKED 16 /* the same four stores without masking */

#ifndef __cplusplus
int tk_dev_counter(void);
int tk_dev_irq_count(void);
int tk_dev_seen_by_irq(void);
int tk_dev_nested(void);
unsigned long tk_dev_irq_flags(void);
#endif

#endif
