// Start and stop of the "lzo" and "lzo-rle" crypto algorithms (loadable
// modules: the module loader calls these; tests call them directly).
#pragma once

int lzo_mod_init();
void lzo_mod_fini();
int lzorle_mod_init();
void lzorle_mod_fini();
