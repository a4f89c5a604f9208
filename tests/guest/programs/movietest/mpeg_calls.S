/* Entries for the sceMpeg functions that take more than four arguments (see
 * stack_args.h). */
#include "psp.h"
#include "stack_args.h"

IMPORT_MODULE("sceMpeg")
IMPORT_FUNC("sceMpeg", sceMpegRingbufferConstruct)
IMPORT_FUNC("sceMpeg", sceMpegCreate)
IMPORT_FUNC("sceMpeg", sceMpegAvcDecode)

	.set	noreorder

	STACK_ARGS_TO_T mpeg_ring_construct, sceMpegRingbufferConstruct, 2
	STACK_ARGS_TO_T mpeg_create, sceMpegCreate, 3
	STACK_ARGS_TO_T mpeg_avc_decode, sceMpegAvcDecode, 1
