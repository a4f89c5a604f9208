/* sceAtracDecodeData takes its fifth argument in t0 (see stack_args.h). */
#include "psp.h"
#include "stack_args.h"

IMPORT_MODULE("sceAtrac3plus")
IMPORT_FUNC("sceAtrac3plus", sceAtracDecodeData)

	.set	noreorder

	STACK_ARGS_TO_T atrac_decode_data, sceAtracDecodeData, 1
