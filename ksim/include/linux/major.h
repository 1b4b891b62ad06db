#ifndef _LINUX_MAJOR_H
#define _LINUX_MAJOR_H

/* The fixed major numbers that ksim's drivers use. */
#define MEM_MAJOR 1
#define LOOP_MAJOR 7
#define SCSI_DISK0_MAJOR 8
#define SCSI_DISK1_MAJOR 65
#define SCSI_DISK7_MAJOR 71
#define BLOCK_EXT_MAJOR 259

#endif
