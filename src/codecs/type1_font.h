// type1_font.h - Type 1 font programs decrypted into a form that compresses well, and
// encrypted again bit for bit
#pragma once
#include <cstddef>
#include <cstdint>

#include "codecs/flate_exact.h"

// A font program (a /FontFile stream's decoded data) is a cleartext part up to "eexec", an
// encrypted part (eexec cipher, key 55665, in binary or as hex digits in lines), and usually
// a trailer of zeros and cleartomark. Inside the encrypted part each charstring and Subrs
// entry ("n RD <n bytes>", or with -|) is encrypted again (key 4330) unless /lenIV is -1.
//
// The decrypted form: a small header (the layout: where the parts end, binary or hex, the
// hex digits' case and the line breaks between them), then the cleartext, the encrypted part
// deciphered with its charstrings deciphered in place, and the trailer. Both ciphers are
// one-to-one from a known key, so the random leading bytes and every other byte come back;
// the form is checked by encrypting it again before it is handed out.
//
// Containers store the form, so its layout is fixed (numbers are LEB128 varints):
//   version byte (1); flags (1 hex, 2 upper-case hex digits, 4 an odd final hex digit);
//   cleartext length; encrypted part's length as found; trailer length;
//   hex only: run count, then per run its digit count, separator length and separator
//   bytes, then the odd final digit when flagged;
//   the cleartext; the deciphered part (hex: half the digits); the trailer.

// Largest decrypted form of a program of in_len bytes.
size_t type1_decrypted_bound(size_t in_len);

// Turns the program in[0..in_len) into its decrypted form in out (capacity out_cap, at
// least type1_decrypted_bound(in_len) always suffices); out_len is its length on EXACT_OK.
// EXACT_NOT_REPRODUCED: no "eexec", hex digits in both cases, or the form would not encrypt
// back to the same bytes: keep the program as found. EXACT_NO_ROOM: out is too small.
// Buffers are the caller's; nothing is allocated.
ExactResult type1_decrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap,
                          size_t& out_len);

// Writes the program again from its decrypted form form[0..form_len) to out, in pieces.
// EXACT_BAD for a damaged form, EXACT_IO when out refuses bytes.
ExactResult type1_encrypt(const uint8_t* form, size_t form_len, ExactSink& out);
