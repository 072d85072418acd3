// platform.h - the few operations whose form differs between operating systems
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Creates a new temporary file in the current directory, exclusively (never an existing
// file), open for reading and writing in binary mode. The file disappears by itself when
// it is closed or the process ends, whatever way it ends. nullptr when it cannot be made.
FILE* platform_create_temp_file();

enum CreateResult : int { CREATE_OK = 0, CREATE_EXISTS = 1, CREATE_FAILED = 2 };

// Creates `name` for reading and writing in binary mode in one exclusive step: an existing
// file or a symbolic link at that name (dangling or not) is never opened or replaced.
// A created file is armed for removal (see below) before any signal can intervene.
CreateResult platform_create_output(const char* name, FILE** file);

// 64-bit positioning, also where the C library's long is 32 bits. 0 on success.
int platform_seek(FILE* file, uint64_t offset);
int platform_seek_end(FILE* file);

// While armed, an interrupt, termination or hang-up removes `name` before the process dies.
// The name is copied; arming again replaces it.
void platform_arm_output_removal(const char* name);
void platform_disarm_output_removal();
// Removes the armed output and disarms in one step, so that no signal can remove the name
// again after another program has created a file there.
void platform_remove_output(const char* name);

// Memory taken straight from the system and given back to it when freed, so that it is
// resident only while in use and only as far as it is touched (a heap may keep freed
// pages resident for its next requests). nullptr when none can be had.
void* platform_alloc_pages(size_t bytes);
void platform_free_pages(void* p);
// Hands memory that the heap holds free back to the system where the C library can (a
// heap keeps freed pages for its next requests, and they count as the process's own).
void platform_release_free_memory();
