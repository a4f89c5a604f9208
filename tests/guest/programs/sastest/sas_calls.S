/* Entries for the SAS functions that take more than four arguments (see
 * stack_args.h). */
#include "psp.h"
#include "stack_args.h"

IMPORT_MODULE("sceSasCore")
IMPORT_FUNC("sceSasCore", __sceSasSetVoice)
IMPORT_FUNC("sceSasCore", __sceSasSetADSR)

	.set	noreorder

	STACK_ARGS_TO_T sas_set_voice, __sceSasSetVoice, 1
	STACK_ARGS_TO_T sas_set_adsr, __sceSasSetADSR, 3
