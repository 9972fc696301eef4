// Helpers shared by the crypto tests: hex, the one-time start of the
// built-in algorithms, and one-shot AEAD/skcipher calls on linear buffers.
#pragma once

#include <kavro/crypto.h>
#include <kavro/crypto/aead.h>
#include <kavro/crypto/hash.h>
#include <kavro/crypto/skcipher.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using bytes = std::vector<u8>;

bytes unhex(const std::string &s);
std::string hex(const bytes &b);
bytes random_bytes(size_t n, unsigned seed);

// Registers the built-in set once for the whole test program.
void crypto_start();

// Runs one AEAD operation over [assoc | text] in a single buffer, split
// into `pieces` scatter-list entries; returns the error and the output.
int aead_run(crypto_aead *tfm, bool enc, const bytes &iv, const bytes &assoc, const bytes &text, bytes *out,
             int pieces = 1, bool in_place = true);
// One-shot AEAD by algorithm name.
int aead_oneshot(const char *name, bool enc, const bytes &key, unsigned int authsize, const bytes &iv,
                 const bytes &assoc, const bytes &text, bytes *out);
int skcipher_oneshot(const char *name, bool enc, const bytes &key, const bytes &iv, const bytes &in, bytes *out,
                     int pieces = 1);
// Runs a shell command, feeding `input` and returning its standard output.
bool run_command(const std::string &cmd, const std::string &input, std::string *output);
