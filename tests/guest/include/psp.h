/*
 * Guest-side declarations for the small PSP programs of the guest test kit.
 *
 * Imports are declared by module and function name where they are used:
 *
 *   IMPORT_MODULE("IoFileMgrForUser");
 *   IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
 *
 * A module's exported functions are declared by library and function name:
 *
 *   EXPORT_FUNC("MyLibrary", my_function);
 *
 * The macros emit no code themselves. At build time tools/psp_imports.py
 * reads every source of a program, computes each function's NID (the first
 * four bytes of the SHA-1 of its name, read as a little-endian word) and
 * writes the import entries, NID tables and 8-byte stubs (jr $ra; nop) that
 * the loader reads and the runtime binds. A function imported from a module
 * that no IMPORT_MODULE declares is a build error. When a program exports
 * functions, its export table also holds the system library entry that names
 * _module_start as the module's start function. In assembly files the lines
 * may stand without the trailing semicolon.
 */
#ifndef FARROW_GUEST_PSP_H
#define FARROW_GUEST_PSP_H

#ifdef __ASSEMBLER__

#define IMPORT_MODULE(module)
#define IMPORT_FUNC(module, function)
#define EXPORT_FUNC(library, function)

#else

#define IMPORT_MODULE(module) _Static_assert(sizeof(module) > 1, "import module " module)
#define IMPORT_FUNC(module, function) _Static_assert(sizeof(module) > 1, "import " module "::" #function)
#define EXPORT_FUNC(library, function) _Static_assert(sizeof(library) > 1, "export " library "::" #function)

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef unsigned int size_t;

/* Prototypes of the system functions the kit's programs import. A program
 * still has to declare each import it uses with IMPORT_FUNC. */
int sceIoWrite(int fd, const void* data, u32 size);
int sceKernelPrintf(const char* format, ...);
void sceKernelExitGame(void);

/* The kit's freestanding helpers (lib/libc.c). */
void* memcpy(void* destination, const void* source, size_t size);
void* memset(void* destination, int value, size_t size);
int memcmp(const void* left, const void* right, size_t size);
size_t strlen(const char* text);
/* Writes value as "0x" and eight upper-case hex digits plus a zero byte
 * (11 bytes) and returns text. */
char* format_hex_u32(char* text, u32 value);

#endif

#endif
