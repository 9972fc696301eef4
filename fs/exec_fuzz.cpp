// Fuzz bodies for the loader's checks and the script line: every input is
// copied into a buffer of exactly its size and taken through the steps the
// loaders take before the point of no return, so that the sanitizers see
// any read past the input. Built into the unit test, which feeds them a
// randomized corpus, and usable as libFuzzer entry points.
#include <kavro/binfmts.h>
#include <kavro/elf.h>
#include <kavro/mm_types.h>

#include <stdlib.h>
#include <string.h>

extern "C" int script_fuzz_one(const unsigned char *data, size_t size)
{
    char buf[BINPRM_BUF_SIZE] = {};
    if (size)
        memcpy(buf, data, size < sizeof buf ? size : sizeof buf);
    script_line sl;
    if (script_parse_line(buf, &sl) == 0) {
        // Both strings end inside the buffer.
        if (!sl.interp || sl.interp < buf || sl.interp + strlen(sl.interp) >= buf + sizeof buf)
            abort();
        if (sl.arg && (sl.arg < buf || sl.arg + strlen(sl.arg) >= buf + sizeof buf))
            abort();
    }
    return 0;
}

extern "C" int elf_fuzz_one(const unsigned char *data, size_t size)
{
    if (size < sizeof(elf32_hdr))
        return 0;
    unsigned char *img = (unsigned char *)malloc(size);
    memcpy(img, data, size);
    elf32_hdr h;
    memcpy(&h, img, sizeof h);
    u32 table;
    if (elf_check_header(&h, ~0u) == 0 && elf_phdr_table_size(&h, (loff_t_k)size, &table) == 0) {
        elf32_phdr *ph = (elf32_phdr *)malloc(table);
        memcpy(ph, img + h.e_phoff, table);
        bool interp = false;
        int err = 0;
        for (int i = 0; i < h.e_phnum && !err; i++) {
            if (ph[i].p_type != PT_INTERP)
                continue;
            err = elf_check_interp_phdr(&ph[i], (loff_t_k)size);
            if (!err) {
                char *path = (char *)malloc(ph[i].p_filesz);
                memcpy(path, img + ph[i].p_offset, ph[i].p_filesz);
                err = elf_check_interp_path(path, ph[i].p_filesz);
                free(path);
                interp = true;
            }
        }
        elf_layout lay;
        if (!err && elf_plan_layout(&h, ph, h.e_phnum, (loff_t_k)size, interp, TASK_SIZE, &lay) == 0) {
            // A planned image lies below the user limit (the bias moves
            // addresses modulo 2^32), every file range inside the file.
            u32 start = lay.load_bias + lay.first_vaddr;
            if ((unsigned long long)start + (lay.end_vaddr - lay.first_vaddr) > TASK_SIZE ||
                lay.total_size > TASK_SIZE)
                abort();
            for (int i = 0; i < h.e_phnum; i++)
                if (ph[i].p_type == PT_LOAD && (unsigned long long)ph[i].p_offset + ph[i].p_filesz > size)
                    abort();
        }
        free(ph);
    }
    free(img);
    return 0;
}

#ifdef EXEC_LIBFUZZER_ELF
extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) { return elf_fuzz_one(data, size); }
#endif
#ifdef EXEC_LIBFUZZER_SCRIPT
extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) { return script_fuzz_one(data, size); }
#endif
