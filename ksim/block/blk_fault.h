/* The platform fault points of the block layer, device-mapper and character devices. */
#ifndef KSIM_BLK_FAULT_H
#define KSIM_BLK_FAULT_H

/* True when the host asked this call ("bioset_create", "alloc_chrdev_region", ...) to fail. */
bool ksim_block_fault(const char *point);

#endif
