/* argtest's entries for the system functions with more than four arguments
 * that the shared calls.S does not have (see stack_args.h). */
#include "psp.h"
#include "stack_args.h"

IMPORT_MODULE("SysMemUserForUser")
IMPORT_FUNC("SysMemUserForUser", sceKernelAllocPartitionMemory)

	.set	noreorder

	STACK_ARGS_TO_T alloc_partition_memory, sceKernelAllocPartitionMemory
