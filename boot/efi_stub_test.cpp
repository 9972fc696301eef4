// The UEFI stub against a fake firmware on the host: boot services backed by
// host memory, a memory map, variables, files, an initrd provider and a
// console that records what the stub prints. enter_from_uefi ends the run
// and hands the result back to the test.
#include "efi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <vector>

extern "C" {
#include <libfdt.h>
// Declared by hand so the formatter can be tested directly through fmt() at the end. It sits
// inside extern "C" because the linkage has to match the definition for the program to link.
size_t efi_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
}

namespace {

// A firmware variable reduced to its attribute bits and a single data byte. get_variable therefore
// reports a size of 1 for whatever it finds.
struct variable {
    uint32_t attr;
    uint8_t value;
};

struct fake_firmware;
// The fake that is currently in charge. Firmware callbacks are plain function pointers, so the
// lambdas cannot capture the object and reach it through this pointer instead. The constructor
// sets it and the destructor clears it; if two fakes overlap, the one built last receives the
// calls.
fake_firmware *fw;

// CPU state returned by the efi_arch_ functions below. The low five bits of arch_cpsr are 0x13,
// SVC mode, and bit 0 of arch_sctlr is set, MMU on, which is what the first expected console line
// reports. The low digit of arch_mmfr0 is 5; a test lowers it to 4 to be refused.
uint32_t arch_cpsr = 0x600001d3, arch_sctlr = 0x00c5187d, arch_mmfr0 = 0x10201105;

// What the stub passed to enter_from_uefi. Only entered has a default; the other fields are
// indeterminate until the jump happens, so read them only after a run that reached the kernel.
struct entry_record {
    bool entered = false;
    uintptr_t kernel, fdt, fdt_size, heap;
};

struct fake_firmware {
    // Conventional memory the stub may place the kernel in, backed by an
    // anonymous mapping; region_offset is its start within a 2 MiB block.
    uint8_t *arena = nullptr;
    // Large enough that a default region still fits after set_region has rounded the start up:
    // less than 2 MiB of rounding, about 1 MiB of offset and 40 MiB of region.
    size_t arena_size = 96 << 20;
    uint64_t region_start = 0, region_size = 0;
    // Ranges are kept as start and length. They lie in the arena, so nothing here is released to
    // the host heap; tests look at what is left to see what the stub gave back.
    std::vector<std::pair<uint64_t, uint64_t>> taken;   // AllocateAddress ranges
    std::map<uint64_t, uint64_t> pages;                 // other page allocations
    // Live pool blocks and their sizes. Tests use it to check that a block is still allocated, and
    // the destructor frees whatever remains.
    std::map<void *, size_t> pool;
    // Version number of the memory map. Pool allocations and page calls raise it, and
    // exit_boot_services accepts only the current value, so a map fetched before one of those
    // calls can no longer be used to exit.
    uintptr_t map_key = 1;
    std::vector<efi_memory_desc_t> runtime_regions;
    // How many exit_boot_services calls to refuse before the key is even looked at.
    int exit_failures = 0;
    bool exited = false;
    bool svam_called = false, svam_fails = false;
    // Copies of the descriptors passed to set_virtual_address_map, recorded even when svam_fails
    // makes that call return an error.
    std::vector<efi_memory_desc_t> svam_map;

    std::string console;
    std::vector<efi_char16_t> load_options;
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, variable> vars;
    // Makes get_variable fail for any name, before the lookup. This is different from a missing
    // variable, which gives EFI_NOT_FOUND.
    bool var_error = false;
    std::vector<uint8_t> initrd;
    bool have_rng = true;
    // Graphics output: the modes, the current one, and whether setting works.
    std::vector<efi_gop_mode_info_t> modes;
    efi_gop_mode_t gop_mode{};
    efi_gop_t gop{};
    bool set_mode_fails = false;
    std::vector<uint32_t> set_modes;
    // PCI devices: class code and command register; writes may fail.
    struct pci_dev {
        // Must stay the first member: the read and write callbacks receive a pointer to io and
        // cast it straight back to pci_dev.
        efi_pci_io_t io;
        uint32_t class_rev;
        uint16_t command;
        bool write_fails;
    };
    // The address of an element serves as its device handle, so the vector must not grow while the
    // stub is running.
    std::vector<pci_dev> pci;
    // TPM: the event log the firmware hands out, and the variables set.
    std::vector<uint8_t> tpm_log;
    // Byte offset of the last event within tpm_log, not the end of the log. The callback adds it
    // to the log's address.
    size_t tpm_last = 0;
    bool tcg2_only_old_format = false;
    efi_tcg2_protocol_t tcg2{};
    std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> set_vars;
    // Configuration tables, both supplied by a test and installed by the stub. st.tables points
    // into this vector, so after every push_back the pointer and the count in st have to be
    // refreshed, since growth may move the storage.
    std::vector<efi_config_table_t> tables;
    std::vector<uint8_t> fw_tree;

    efi_system_table_t st{};
    efi_boot_services_t bs{};
    efi_runtime_services_t rt{};
    efi_simple_text_output_t con{};
    efi_loaded_image_t image{};
    efi_simple_file_system_t fs{};
    efi_file_t root{}, file{};
    std::string open_name;
    efi_load_file2_t lf2{};
    efi_rng_protocol_t rngp{};
    // Only the addresses of these three are used, as handles that handle_protocol can tell apart.
    // Their values are not read.
    int image_handle, device_handle, initrd_handle;
    entry_record entry;
    // Where enter_from_uefi jumps to. It is valid only while run() is on the stack, because run()
    // is what fills it.
    std::jmp_buf back;

    // Sets the global pointer first, maps the arena before set_region computes addresses in it,
    // then fills the service tables. A new fake boots with no command line, tree, initrd, display,
    // PCI devices or TPM log; tests add those before run().
    fake_firmware()
    {
        fw = this;
        arena = (uint8_t *)mmap(nullptr, arena_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        set_region(0x101000, 40 << 20);
        st.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st.boottime = &bs;
        st.runtime = &rt;
        st.con_out = &con;
        // Narrows the 16-bit characters and drops carriage returns, so the expected strings in the
        // tests can use a plain \n.
        con.output_string = [](efi_simple_text_output_t *, const efi_char16_t *s) -> efi_status_t {
            for (; *s; s++)
                if (*s != '\r')
                    fw->console += (char)*s;
            return EFI_SUCCESS;
        };
        bs.allocate_pages = [](efi_allocate_type t, efi_memory_type, uintptr_t n,
                               efi_physical_addr_t *a) -> efi_status_t {
            return fw->allocate_pages(t, n, a);
        };
        bs.free_pages = [](efi_physical_addr_t a, uintptr_t n) -> efi_status_t {
            return fw->free_pages(a, n);
        };
        bs.get_memory_map = [](uintptr_t *size, efi_memory_desc_t *map, uintptr_t *key,
                               uintptr_t *dsize, uint32_t *ver) -> efi_status_t {
            return fw->get_memory_map(size, map, key, dsize, ver);
        };
        // Memory comes zeroed from the host heap and is registered in pool under its address.
        // Raising the key imitates firmware, where an allocation changes the memory map.
        bs.allocate_pool = [](efi_memory_type, uintptr_t n, void **p) -> efi_status_t {
            *p = calloc(1, n);
            fw->pool[*p] = n;
            fw->map_key++;
            return EFI_SUCCESS;
        };
        bs.free_pool = [](void *p) -> efi_status_t {
            fw->pool.erase(p);
            free(p);
            return EFI_SUCCESS;
        };
        bs.handle_protocol = [](efi_handle_t h, const efi_guid_t *g, void **out) -> efi_status_t {
            return fw->handle_protocol(h, *g, out);
        };
        // Succeeds only for the initrd provider. The path must begin with a media node (type 4) of
        // the vendor subtype (3), whose GUID follows the 4-byte node header. An empty initrd means
        // that the provider does not exist.
        bs.locate_device_path = [](const efi_guid_t *g, efi_device_path_t **dp,
                                   efi_handle_t *h) -> efi_status_t {
            if (fw->initrd.empty() || !efi_guid_eq(*g, EFI_LOAD_FILE2_PROTOCOL_GUID))
                return EFI_NOT_FOUND;
            const uint8_t *p = (const uint8_t *)*dp;
            efi_guid_t want = KAVRO_EFI_INITRD_MEDIA_GUID;
            if (p[0] != 4 || p[1] != 3 || memcmp(p + 4, &want, 16) != 0)
                return EFI_NOT_FOUND;
            *h = &fw->initrd_handle;
            return EFI_SUCCESS;
        };
        // Appends without looking for an entry with the same GUID, so installing one twice leaves
        // both in the list. The pointer and count are reloaded because push_back may have moved
        // the array.
        bs.install_configuration_table = [](const efi_guid_t *g, void *t) -> efi_status_t {
            fw->tables.push_back({*g, t});
            fw->st.tables = fw->tables.data();
            fw->st.nr_tables = fw->tables.size();
            return EFI_SUCCESS;
        };
        bs.exit_boot_services = [](efi_handle_t, uintptr_t key) -> efi_status_t {
            // A forced failure also changes the key. Retrying with the old key would be refused by
            // the check below even after the counter reaches zero, so the stub has to fetch the
            // map again.
            if (fw->exit_failures > 0) {
                fw->exit_failures--;
                fw->map_key++;
                return EFI_INVALID_PARAMETER;
            }
            if (key != fw->map_key)
                return EFI_INVALID_PARAMETER;
            fw->exited = true;
            return EFI_SUCCESS;
        };
        // Offers a protocol only if the test supplied something behind it: the RNG flag, a
        // non-empty TPM log or a list of graphics modes. Everything else is reported as not found.
        bs.locate_protocol = [](const efi_guid_t *g, void *, void **out) -> efi_status_t {
            if (efi_guid_eq(*g, EFI_RNG_PROTOCOL_GUID) && fw->have_rng) {
                *out = &fw->rngp;
                return EFI_SUCCESS;
            }
            if (efi_guid_eq(*g, EFI_TCG2_PROTOCOL_GUID) && !fw->tpm_log.empty()) {
                *out = &fw->tcg2;
                return EFI_SUCCESS;
            }
            if (efi_guid_eq(*g, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) && !fw->modes.empty()) {
                *out = &fw->gop;
                return EFI_SUCCESS;
            }
            return EFI_NOT_FOUND;
        };
        // Fixed bytes instead of random ones, 0xA5, 0xAC, 0xB3 and so on, so that runs are
        // repeatable.
        rngp.get_rng = [](efi_rng_protocol_t *, const efi_guid_t *, uintptr_t n,
                          uint8_t *out) -> efi_status_t {
            for (uintptr_t i = 0; i < n; i++)
                out[i] = (uint8_t)(0xA5 + 7 * i);
            return EFI_SUCCESS;
        };
        rt.get_variable = [](const efi_char16_t *name, const efi_guid_t *, uint32_t *attr,
                             uintptr_t *size, void *data) -> efi_status_t {
            if (fw->var_error)
                return EFI_ERR | 7; // device error
            std::string n;
            for (; *name; name++)
                n += (char)*name;
            auto it = fw->vars.find(n);
            if (it == fw->vars.end())
                return EFI_NOT_FOUND;
            // A caller probing with size 0 learns that one byte is needed. Nothing is written to
            // data in that case.
            if (*size < 1) {
                *size = 1;
                return EFI_BUFFER_TOO_SMALL;
            }
            *size = 1;
            *(uint8_t *)data = it->second.value;
            if (attr)
                *attr = it->second.attr;
            return EFI_SUCCESS;
        };
        // Walks the map in steps of dsize rather than sizeof, because descriptors here are DESC
        // bytes apart. With size 192 and dsize 48 it records four entries.
        rt.set_virtual_address_map = [](uintptr_t size, uintptr_t dsize, uint32_t,
                                        efi_memory_desc_t *map) -> efi_status_t {
            fw->svam_called = true;
            for (uintptr_t i = 0; i < size / dsize; i++)
                fw->svam_map.push_back(*(efi_memory_desc_t *)((uint8_t *)map + i * dsize));
            return fw->svam_fails ? EFI_UNSUPPORTED : EFI_SUCCESS;
        };
        image.device_handle = &device_handle;
        fs.open_volume = [](efi_simple_file_system_t *, efi_file_t **r) -> efi_status_t {
            *r = &fw->root;
            return EFI_SUCCESS;
        };
        // Looks the name up exactly as given, so files must be registered with the backslashes the
        // stub uses. There is a single file object; open_name records which contents it stands
        // for, so a second open redirects the first handle too.
        root.open = [](efi_file_t *, efi_file_t **out, const efi_char16_t *name, uint64_t,
                       uint64_t) -> efi_status_t {
            std::string n;
            for (; *name; name++)
                n += (char)*name;
            if (!fw->files.count(n))
                return EFI_NOT_FOUND;
            fw->open_name = n;
            *out = &fw->file;
            return EFI_SUCCESS;
        };
        root.close = file.close = [](efi_file_t *) -> efi_status_t { return EFI_SUCCESS; };
        // Fills in the size only; the other fields of the structure are zero, so a caller gets no
        // name or timestamps from it.
        file.get_info = [](efi_file_t *, const efi_guid_t *, uintptr_t *size,
                           void *buf) -> efi_status_t {
            if (*size < sizeof(efi_file_info_t))
                return EFI_BUFFER_TOO_SMALL;
            memset(buf, 0, sizeof(efi_file_info_t));
            ((efi_file_info_t *)buf)->file_size = fw->files[fw->open_name].size();
            return EFI_SUCCESS;
        };
        // Keeps no file position: every call copies from the first byte, up to the smaller of the
        // buffer and the file. A reader is expected to take the whole file in one call.
        file.read = [](efi_file_t *, uintptr_t *size, void *buf) -> efi_status_t {
            auto &f = fw->files[fw->open_name];
            *size = std::min(*size, f.size());
            memcpy(buf, f.data(), *size);
            return EFI_SUCCESS;
        };
        // Supports the usual two calls. The first, with a null or short buffer, reports the size
        // needed; the second copies the data and sets the size to the number of bytes written.
        lf2.load_file = [](efi_load_file2_t *, efi_device_path_t *, bool, uintptr_t *size,
                           void *buf) -> efi_status_t {
            if (!buf || *size < fw->initrd.size()) {
                *size = fw->initrd.size();
                return EFI_BUFFER_TOO_SMALL;
            }
            memcpy(buf, fw->initrd.data(), fw->initrd.size());
            *size = fw->initrd.size();
            return EFI_SUCCESS;
        };
        // The table's field is a void pointer, so the lambda is first turned into the proper
        // function pointer type and then cast. Only a search by protocol for PCI I/O finds
        // anything; as elsewhere, a short buffer gets the required size back.
        bs.locate_handle = (void *)(efi_locate_handle_t)[](efi_locate_search_type t, const efi_guid_t *g,
                                                          void *, uintptr_t *size,
                                                          efi_handle_t *out) -> efi_status_t {
            if (t != ByProtocol || !efi_guid_eq(*g, EFI_PCI_IO_PROTOCOL_GUID) || fw->pci.empty())
                return EFI_NOT_FOUND;
            uintptr_t need = fw->pci.size() * sizeof(efi_handle_t);
            if (*size < need) {
                *size = need;
                return EFI_BUFFER_TOO_SMALL;
            }
            for (size_t i = 0; i < fw->pci.size(); i++)
                out[i] = &fw->pci[i];
            *size = need;
            return EFI_SUCCESS;
        };
        // With tcg2_only_old_format set, asking for the newer format is refused, which pushes the
        // caller to ask for the older one. The last address is the start of the last event, so the
        // caller must parse that event to find where the log ends.
        tcg2.get_event_log = [](efi_tcg2_protocol_t *, uint32_t format, efi_physical_addr_t *loc,
                                efi_physical_addr_t *last, uint8_t *trunc) -> efi_status_t {
            if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && fw->tcg2_only_old_format)
                return EFI_INVALID_PARAMETER;
            *loc = (uintptr_t)fw->tpm_log.data();
            *last = (uintptr_t)fw->tpm_log.data() + fw->tpm_last;
            *trunc = 0;
            return EFI_SUCCESS;
        };
        // Records the latest write under each name. It does not touch vars, so a later
        // get_variable still sees what the test set up.
        rt.set_variable = [](const efi_char16_t *name, const efi_guid_t *, uint32_t attr,
                             uintptr_t size, const void *data) -> efi_status_t {
            std::string n;
            for (; *name; name++)
                n += (char)*name;
            fw->set_vars[n] = {attr, std::vector<uint8_t>((const uint8_t *)data,
                                                          (const uint8_t *)data + size)};
            return EFI_SUCCESS;
        };
        gop.mode = &gop_mode;
        gop.query_mode = [](efi_gop_t *, uint32_t m, uintptr_t *size,
                            efi_gop_mode_info_t **info) -> efi_status_t {
            if (m >= fw->modes.size())
                return EFI_INVALID_PARAMETER;
            *info = &fw->modes[m];
            *size = sizeof **info;
            return EFI_SUCCESS;
        };
        // Logs the request before deciding on it. On failure the current mode and its info stay as
        // they were, which is how the tests see that the display was left alone.
        gop.set_mode = [](efi_gop_t *, uint32_t m) -> efi_status_t {
            fw->set_modes.push_back(m);
            if (fw->set_mode_fails || m >= fw->modes.size())
                return EFI_ERR | 7;
            fw->gop_mode.mode = m;
            fw->gop_mode.info = &fw->modes[m];
            return EFI_SUCCESS;
        };
        // Two run-time regions in the firmware's map.
        runtime_regions.push_back({EfiRuntimeServicesCode, 0, 0x7f000000, 0, 16, EFI_MEMORY_RUNTIME});
        // Starts 0x2000 into a 64 KiB block, after a gap of two pages behind the code region's 16
        // pages. The offset lets the tests check that virtual addresses keep their low 16 bits.
        runtime_regions.push_back({EfiRuntimeServicesData, 0, 0x7f012000, 0, 3, EFI_MEMORY_RUNTIME});
    }

    // Releases what the stub left allocated. Ranges in taken need no treatment of their own, as
    // they disappear with the arena.
    ~fake_firmware()
    {
        munmap(arena, arena_size);
        for (auto &p : pool)
            free(p.first);
        for (auto &p : pages)
            free((void *)(uintptr_t)p.first);
        fw = nullptr;
    }

    // The free region starts `offset` bytes into a 2 MiB block of the arena.
    void set_region(uint64_t offset, uint64_t size)
    {
        // Rounds the arena up to a 2 MiB boundary, since mmap only promises page alignment. An
        // arena at 0xb6f01000 gives base 0xb7000000, and offset 0x101000 then puts the region at
        // 0xb7101000.
        uint64_t base = ((uint64_t)(uintptr_t)arena + 0x1FFFFF) & ~0x1FFFFFull;
        region_start = base + offset;
        region_size = size;
    }

    // Handles two kinds of request. AllocateAddress only books a range inside the arena's free
    // region; the other types get zeroed host memory, and the incoming value of *a is not read for
    // them.
    efi_status_t allocate_pages(efi_allocate_type t, uintptr_t n, efi_physical_addr_t *a)
    {
        // Raised before the request is checked, so a refused allocation also makes an earlier map
        // key stale.
        map_key++;
        uint64_t len = (uint64_t)n * 4096;
        if (t == AllocateAddress) {
            if (*a < region_start || *a + len > region_start + region_size)
                return EFI_NOT_FOUND;
            // Ranges are half open: two that merely touch do not overlap, while a single shared
            // byte makes the request fail.
            for (auto &r : taken)
                if (*a < r.first + r.second && r.first < *a + len)
                    return EFI_NOT_FOUND;
            taken.push_back({*a, len});
            return EFI_SUCCESS;
        }
        void *p = aligned_alloc(4096, len);
        memset(p, 0, len);
        *a = (uintptr_t)p;
        pages[*a] = len;
        return EFI_SUCCESS;
    }

    // Undoes either kind of allocation. A host block is found by its exact start and released
    // whole, whatever n says; a piece of a booked range is cut out, leaving up to two remainders.
    // Freeing anything else fails the test.
    efi_status_t free_pages(efi_physical_addr_t a, uintptr_t n)
    {
        map_key++;
        uint64_t len = (uint64_t)n * 4096;
        auto it = pages.find(a);
        if (it != pages.end()) {
            free((void *)(uintptr_t)a);
            pages.erase(it);
            return EFI_SUCCESS;
        }
        // Part of an AllocateAddress range: split it.
        for (size_t i = 0; i < taken.size(); i++) {
            // A copy, because the erase below removes the element. For a range at 0x1000 of length
            // 0x5000, freeing 0x1000 bytes at 0x2000 leaves 0x1000 bytes at 0x1000 and 0x3000
            // bytes at 0x3000. Returning at once avoids continuing a loop over a changed vector.
            auto r = taken[i];
            if (a >= r.first && a + len <= r.first + r.second) {
                taken.erase(taken.begin() + (long)i);
                if (a > r.first)
                    taken.push_back({r.first, a - r.first});
                if (a + len < r.first + r.second)
                    taken.push_back({a + len, r.first + r.second - a - len});
                return EFI_SUCCESS;
            }
        }
        ADD_FAILURE() << "freeing pages never allocated at " << std::hex << a;
        return EFI_INVALID_PARAMETER;
    }

    static constexpr uintptr_t DESC = 48; // larger than the structure, as firmware may use

    efi_status_t get_memory_map(uintptr_t *size, efi_memory_desc_t *map, uintptr_t *key,
                                uintptr_t *dsize, uint32_t *ver)
    {
        std::vector<efi_memory_desc_t> d;
        // Builds four descriptors with the default run-time regions. This first one has just 16
        // pages, 64 KiB, so the stub has to pass over it and choose the next. The main region is
        // reported in full, whatever has been booked in it.
        d.push_back({EfiConventionalMemory, 0, region_start - 0x200000, 0, 16, 0}); // too small
        d.push_back({EfiConventionalMemory, 0, region_start, 0, region_size / 4096, 0});
        for (auto &r : runtime_regions)
            d.push_back(r);
        // The descriptor size, version and key are filled in even when the buffer turns out too
        // small, so a sizing call already tells the caller how large each entry is.
        uintptr_t need = d.size() * DESC;
        *dsize = DESC;
        *ver = 1;
        *key = map_key;
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        // Clears the whole output first, so the bytes between the end of a structure and the next
        // DESC boundary are zero and not leftovers.
        memset(map, 0, need);
        for (size_t i = 0; i < d.size(); i++)
            memcpy((uint8_t *)map + i * DESC, &d[i], sizeof d[i]);
        *size = need;
        return EFI_SUCCESS;
    }

    // Recognises handles by address. Each pair of handle and protocol leads to one object; a known
    // handle asked for the wrong protocol is unsupported.
    efi_status_t handle_protocol(efi_handle_t h, const efi_guid_t &g, void **out)
    {
        if (h == &image_handle && efi_guid_eq(g, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
            // Set at query time so that the pointer matches the vector's final storage. The size
            // is in bytes, two per character, and includes the terminator: "quiet" gives 12.
            // Without set_cmdline the pointer is null, whereas an empty string still gives 2
            // bytes.
            image.load_options = load_options.empty() ? nullptr : load_options.data();
            image.load_options_size = (uint32_t)(load_options.size() * 2);
            *out = &image;
            return EFI_SUCCESS;
        }
        if (h == &device_handle && efi_guid_eq(g, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
            *out = &fs;
            return EFI_SUCCESS;
        }
        for (auto &d : pci)
            if (h == &d && efi_guid_eq(g, EFI_PCI_IO_PROTOCOL_GUID)) {
                *out = &d.io;
                return EFI_SUCCESS;
            }
        if (h == &initrd_handle && efi_guid_eq(g, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
            *out = &lf2;
            return EFI_SUCCESS;
        }
        return EFI_UNSUPPORTED;
    }

    // Installs four modes with mode 1 current. Mode 3 is the largest but has no linear frame
    // buffer (blt only), so it must not be chosen. Info pointers refer to elements of modes, which
    // therefore must not be resized afterwards.
    void add_display()
    {
        auto mode = [](uint32_t w, uint32_t h, uint32_t fmt) {
            efi_gop_mode_info_t m{};
            m.hres = w;
            m.vres = h;
            m.pixel_format = fmt;
            // No padding at the end of a line, so the expected stride is simply the width times
            // four bytes.
            m.pixels_per_scan_line = w;
            return m;
        };
        modes = {mode(640, 480, PIXEL_BGR_RESERVED_8BIT_PER_COLOR),
                 mode(800, 600, PIXEL_BGR_RESERVED_8BIT_PER_COLOR),
                 mode(1024, 768, PIXEL_RGB_RESERVED_8BIT_PER_COLOR),
                 mode(1280, 1024, PIXEL_BLT_ONLY)};
        gop_mode.max_mode = (uint32_t)modes.size();
        gop_mode.mode = 1;
        gop_mode.info = &modes[1];
        gop_mode.frame_buffer_base = 0x10000000;
        gop_mode.frame_buffer_size = 0x400000;
    }

    void add_pci(uint32_t class_code, bool write_fails = false)
    {
        pci_dev d{};
        // The class code fills the upper half of the register and the revision the lower: 0x0604,
        // a PCI bridge, becomes 0x06040001.
        d.class_rev = class_code << 16 | 0x01;
        // I/O, memory and bus master enabled. Turning off bus mastering clears bit 2 and leaves
        // 0x0003.
        d.command = 0x0007;
        d.write_fails = write_fails;
        // Serves only the two registers the stub needs, each at its natural width. Any other
        // offset or width fails, so a new kind of access in the stub needs a new case here.
        d.io.pci.read = [](efi_pci_io_t *io, efi_pci_io_width w, uint32_t off, uintptr_t,
                           void *buf) -> efi_status_t {
            auto *d = (pci_dev *)io;
            if (off == 0x08 && w == EfiPciIoWidthUint32)
                memcpy(buf, &d->class_rev, 4);
            else if (off == 0x04 && w == EfiPciIoWidthUint16)
                memcpy(buf, &d->command, 2);
            else
                return EFI_UNSUPPORTED;
            return EFI_SUCCESS;
        };
        d.io.pci.write = [](efi_pci_io_t *io, efi_pci_io_width w, uint32_t off, uintptr_t,
                            void *buf) -> efi_status_t {
            auto *d = (pci_dev *)io;
            if (d->write_fails || off != 0x04 || w != EfiPciIoWidthUint16)
                return EFI_ERR | 7;
            memcpy(&d->command, buf, 2);
            return EFI_SUCCESS;
        };
        pci.push_back(d);
    }

    // Widens the text character by character and adds the terminator, which counts towards the
    // size reported by handle_protocol.
    void set_cmdline(const std::string &s)
    {
        load_options.assign(s.begin(), s.end());
        load_options.push_back(0);
    }

    // Keeps its own copy, because the table stores only a pointer and callers pass temporaries.
    void add_fw_tree(const std::vector<uint8_t> &tree)
    {
        fw_tree = tree;
        tables.push_back({EFI_DEVICE_TREE_GUID, fw_tree.data()});
        st.tables = tables.data();
        st.nr_tables = tables.size();
    }

    // Runs the stub once. The direct call returns only if the stub gives up, and its status is
    // passed on. If the stub starts the kernel, enter_from_uefi jumps back here, setjmp yields 1
    // and the result is EFI_SUCCESS.
    efi_status_t run()
    {
        if (setjmp(back) == 0)
            return efi_stub_main(&image_handle, &st);
        return EFI_SUCCESS;
    }

    const void *tree() const { return (const void *)entry.fdt; }
};

// Builds a tree in a 4 KiB scratch buffer, then packs it and trims the vector to the exact size,
// so no room is left for additions. The /chosen/stdout-path property and the memory reservation
// are markers the tests look for later.
std::vector<uint8_t> small_tree(bool with_chosen = true)
{
    std::vector<uint8_t> b(4096);
    fdt_create_empty_tree(b.data(), (int)b.size());
    fdt_setprop_u32(b.data(), 0, "#address-cells", 2);
    fdt_setprop_string(b.data(), 0, "model", "fake board");
    if (with_chosen) {
        int c = fdt_add_subnode(b.data(), 0, "chosen");
        fdt_setprop_string(b.data(), c, "stdout-path", "/uart");
    }
    fdt_add_mem_rsv(b.data(), 0x40000000, 0x1000);
    fdt_pack(b.data());
    b.resize(fdt_totalsize(b.data()));
    return b;
}

// Returns null both without a /chosen node and without the property. In the first case len is not
// written.
const void *chosen_prop(const void *fdt, const char *name, int *len)
{
    int c = fdt_path_offset(fdt, "/chosen");
    return c < 0 ? nullptr : fdt_getprop(fdt, c, name, len);
}

// Reads a big-endian 64-bit property. It is copied out with memcpy because property data in a tree
// is only guaranteed 4-byte alignment. A missing property gives 0.
uint64_t chosen_u64(const void *fdt, const char *name)
{
    int len;
    const void *p = chosen_prop(fdt, name, &len);
    EXPECT_EQ(len, 8) << name;
    fdt64_t v = 0;
    if (p)
        memcpy(&v, p, sizeof v);
    return fdt64_to_cpu(v);
}

uint32_t chosen_u32(const void *fdt, const char *name)
{
    int len;
    const void *p = chosen_prop(fdt, name, &len);
    EXPECT_EQ(len, 4) << name;
    fdt32_t v = 0;
    if (p)
        memcpy(&v, p, sizeof v);
    return fdt32_to_cpu(v);
}

} // namespace

extern "C" {
// These three read the globals on each call, so a test can change a value just before run().
uint32_t efi_arch_cpsr() { return arch_cpsr; }
uint32_t efi_arch_sctlr() { return arch_sctlr; }
uint32_t efi_arch_id_mmfr0() { return arch_mmfr0; }
// Stands in for the jump to the kernel. It must not return, so it saves the arguments and unwinds
// to run() with longjmp.
[[noreturn]] void enter_from_uefi(uintptr_t kernel, uintptr_t fdt, uintptr_t size, uintptr_t heap)
{
    fw->entry = {true, kernel, fdt, size, heap};
    std::longjmp(fw->back, 1);
}
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EfiStub, BootsWithTheFirmwareTree)
{
    fake_firmware f;
    f.set_cmdline("console=ttyAMA0 root=/dev/vda");
    f.add_fw_tree(small_tree());
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    ASSERT_TRUE(f.entry.entered);
    EXPECT_TRUE(f.exited);
    // Compares the entire console, not a part, so one extra or reordered message on the plain boot
    // path fails here. The two addresses are formatted at run time because the arena's location
    // varies.
    EXPECT_EQ(f.console, "EFI stub: Entering in SVC mode with MMU enabled\n"
                         "EFI stub: Booting Kavro Kernel...\n"
                         "EFI stub: Free memory starts at 0x" +
                             [&] { char b[32]; snprintf(b, sizeof b, "%lx", (unsigned long)f.region_start); return std::string(b); }() +
                             ", setting kernel_base to 0x" +
                             [&] { char b[32]; snprintf(b, sizeof b, "%lx", (unsigned long)((f.region_start + 0x1FFFFF) & ~0x1FFFFFull)); return std::string(b); }() +
                             "\n"
                             "EFI stub: Using DTB from configuration table\n"
                             "EFI stub: Exiting boot services...\n");
    // 0x101000 into its 2 MiB block is past the 0x3000 of room below the
    // kernel: the base moves up to the next 2 MiB.
    uint64_t base = (f.region_start + 0x1FFFFF) & ~0x1FFFFFull;
    // The image goes 0x8000 above the base, while the reservation checked below begins at 0x3000,
    // leaving 0x5000 bytes under the kernel inside the reserved range.
    EXPECT_EQ(f.entry.kernel, base + 0x8000);
    const void *t = f.tree();
    ASSERT_EQ(fdt_check_header(t), 0);
    EXPECT_EQ(f.entry.fdt_size, fdt_totalsize(t));
    EXPECT_STREQ((const char *)fdt_getprop(t, 0, "model", nullptr), "fake board");
    // small_tree put one reservation in the tree; the stub is expected to have removed it.
    EXPECT_EQ(fdt_num_mem_rsv(t), 0);
    int len;
    EXPECT_STREQ((const char *)chosen_prop(t, "bootargs", &len), "console=ttyAMA0 root=/dev/vda");
    EXPECT_STREQ((const char *)chosen_prop(t, "stdout-path", &len), "/uart");
    EXPECT_EQ(chosen_u64(t, "kavro,uefi-system-table"), (uintptr_t)&f.st);
    // The memory-map properties carry the final map, not the placeholders.
    uint64_t map = chosen_u64(t, "kavro,uefi-mmap-start");
    uint32_t size = chosen_u32(t, "kavro,uefi-mmap-size");
    EXPECT_EQ(chosen_u32(t, "kavro,uefi-mmap-desc-size"), fake_firmware::DESC);
    EXPECT_EQ(chosen_u32(t, "kavro,uefi-mmap-desc-ver"), 1u);
    // Two conventional and two run-time descriptors, 4 * 48 = 192 bytes. This depends on the list
    // built in get_memory_map.
    EXPECT_EQ(size, 4 * fake_firmware::DESC);
    EXPECT_TRUE(f.pool.count((void *)(uintptr_t)map)) << "the map must stay allocated";
    EXPECT_EQ(chosen_prop(t, "kavro,initrd-start", &len), nullptr);
    // The kernel keeps 32 MiB from base + 0x3000; the rest of the 34 MiB
    // went back.
    ASSERT_EQ(f.taken.size(), 1u);
    EXPECT_EQ(f.taken[0].first, base + 0x3000);
    EXPECT_EQ(f.taken[0].second, 0x2000000u);
    // The unpacking heap is 64 KiB the stub allocated.
    ASSERT_TRUE(f.pages.count(f.entry.heap));
    EXPECT_EQ(f.pages[f.entry.heap], 0x10000u);
    // A random seed and the tables for the kernel were installed.
    bool seed = false, rsv = false, cpu = false;
    for (auto &c : f.tables) {
        seed |= efi_guid_eq(c.guid, KAVRO_EFI_RANDOM_SEED_TABLE_GUID);
        rsv |= efi_guid_eq(c.guid, KAVRO_EFI_MEMRESERVE_TABLE_GUID);
        cpu |= efi_guid_eq(c.guid, KAVRO_EFI_CPU_STATE_TABLE_GUID);
    }
    EXPECT_TRUE(seed && rsv && cpu);
    // Run-time regions got page-aligned virtual addresses above 512 MiB.
    ASSERT_TRUE(f.svam_called);
    int rt = 0;
    for (auto &d : f.svam_map) {
        if (!(d.attribute & EFI_MEMORY_RUNTIME))
            continue;
        rt++;
        EXPECT_GE(d.virt_addr, 0x20000000u);
        EXPECT_EQ(d.virt_addr & 0xFFF, 0u);
        // The region at 0x7f012000 must get a virtual address ending in 0x2000, that is, the same
        // position within a 64 KiB block.
        EXPECT_EQ(d.virt_addr & 0xFFFF, d.phys_addr & 0xFFFF);
    }
    // Guards the loop above, whose checks would pass unnoticed if no run-time descriptor had been
    // handed over.
    EXPECT_EQ(rt, 2);
}

TEST(EfiStub, KernelBaseRoundsDownWhenTheRoomBelowSuffices)
{
    fake_firmware f;
    // The region begins 0x2000 into its block, below the 0x3000 where the reservation starts. The
    // base can thus round down, and the message about moving it must not appear.
    f.set_region(0x2000, 40 << 20);
    f.set_cmdline("efi=debug");
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    uint64_t base = f.region_start & ~0x1FFFFFull;
    EXPECT_EQ(f.entry.kernel, base + 0x8000);
    EXPECT_THAT(f.console, Not(HasSubstr("Free memory starts at")));
    char dbg[128];
    snprintf(dbg, sizeof dbg, "EFI stub: DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
             (unsigned long)(base + 0x8000), (unsigned long)(base + 0x3000));
    EXPECT_THAT(f.console, HasSubstr(dbg));
}

// Nothing is configured, so load_options is null and there are no tables. The stub has to create a
// tree with /chosen and two cells each for addresses and sizes.
TEST(EfiStub, EmptyTreeWhenThereIsNone)
{
    fake_firmware f;
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    EXPECT_THAT(f.console, HasSubstr("EFI stub: Generating empty DTB\n"));
    const void *t = f.tree();
    ASSERT_EQ(fdt_check_header(t), 0);
    EXPECT_EQ(fdt32_to_cpu(*(const fdt32_t *)fdt_getprop(t, 0, "#address-cells", nullptr)), 2u);
    EXPECT_EQ(fdt32_to_cpu(*(const fdt32_t *)fdt_getprop(t, 0, "#size-cells", nullptr)), 2u);
    int len;
    EXPECT_GE(fdt_path_offset(t, "/chosen"), 0);
    EXPECT_EQ(chosen_prop(t, "bootargs", &len), nullptr) << "empty command line: no bootargs";
    EXPECT_NE(chosen_prop(t, "kavro,uefi-system-table", &len), nullptr);
}

TEST(EfiStub, InvalidFirmwareTreeIsIgnored)
{
    fake_firmware f;
    // The repeated byte cannot match the magic number of a device tree. The boot is expected to go
    // on with an empty tree instead of failing.
    std::vector<uint8_t> junk(64, 0x5A);
    f.add_fw_tree(junk);
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    EXPECT_THAT(f.console, HasSubstr("EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, "
                                     "ignoring ...\nEFI stub: Generating empty DTB\n"));
}

// Each variable is given as attributes and value. Attributes 6 and 7 differ in bit 0, the
// non-volatile flag, which decides whether MokSBStateRT is believed: with 6 it switches checking
// off, with 7 it is ignored.
TEST(EfiStub, DtbOptionFollowsTheSecureBootState)
{
    struct {
        const char *name;
        std::map<std::string, variable> vars;
        bool var_error;
        bool loads;
        const char *message;
    } cases[] = {
        {"no SecureBoot variable", {}, false, true, "Using DTB from command line\n"},
        {"SecureBoot 0", {{"SecureBoot", {6, 0}}}, false, true, "Using DTB from command line\n"},
        {"enabled", {{"SecureBoot", {6, 1}}}, false, false, "UEFI Secure Boot is enabled.\n"},
        {"enabled, setup mode", {{"SecureBoot", {6, 1}}, {"SetupMode", {6, 1}}}, false, true,
         "Using DTB from command line\n"},
        {"shim says off, volatile", {{"SecureBoot", {6, 1}}, {"MokSBStateRT", {6, 1}}}, false, true,
         "Using DTB from command line\n"},
        {"shim says off, but non-volatile", {{"SecureBoot", {6, 1}}, {"MokSBStateRT", {7, 1}}},
         false, false, "UEFI Secure Boot is enabled.\n"},
        {"state unreadable", {}, true, false, "ERROR: Could not determine UEFI Secure Boot status.\n"},
    };
    for (const auto &c : cases) {
        fake_firmware f;
        f.vars = c.vars;
        f.var_error = c.var_error;
        f.set_cmdline("dtb=\\boards\\mine.dtb");
        f.files["\\boards\\mine.dtb"] = small_tree();
        // The firmware's tree has no /chosen, while the file's tree does. The presence of
        // stdout-path in the result therefore shows which of the two was used.
        f.add_fw_tree(small_tree(false));
        ASSERT_EQ(f.run(), EFI_SUCCESS) << c.name;
        EXPECT_THAT(f.console, HasSubstr(c.message)) << c.name;
        int len;
        bool from_file = chosen_prop(f.tree(), "stdout-path", &len) != nullptr;
        EXPECT_EQ(from_file, c.loads) << c.name;
        if (!c.loads) {
            EXPECT_THAT(f.console, HasSubstr("EFI stub: Ignoring DTB from command line.\n")) << c.name;
            EXPECT_THAT(f.console, HasSubstr("EFI stub: Using DTB from configuration table\n")) << c.name;
        }
    }
}

TEST(EfiStub, MissingDtbFileFailsAndFreesEverything)
{
    fake_firmware f;
    // Written with a forward slash on purpose: the expected error shows dt\missing.dtb, so the
    // path must have been converted before the file was opened.
    f.set_cmdline("dtb=dt/missing.dtb");
    EXPECT_EQ(f.run(), EFI_LOAD_ERROR);
    EXPECT_FALSE(f.entry.entered);
    EXPECT_FALSE(f.exited);
    EXPECT_THAT(f.console, HasSubstr("EFI stub: ERROR: Failed to open file: dt\\missing.dtb\n"
                                     "EFI stub: ERROR: Failed to load device tree!\n"));
    EXPECT_TRUE(f.taken.empty()) << "the kernel's reservation was not given back";
}

TEST(EfiStub, InitrdFromTheMediaDevicePath)
{
    for (bool noinitrd : {false, true}) {
        fake_firmware f;
        // Not a multiple of the page size, so the difference between the end and start properties
        // has to be the exact length and not a rounded one. The last byte, at index 9999, shows
        // that the copy is complete.
        f.initrd.assign(10000, 0x42);
        f.set_cmdline(noinitrd ? "noinitrd" : "");
        ASSERT_EQ(f.run(), EFI_SUCCESS);
        int len;
        if (noinitrd) {
            EXPECT_EQ(chosen_prop(f.tree(), "kavro,initrd-start", &len), nullptr);
            continue;
        }
        EXPECT_THAT(f.console,
                    HasSubstr("EFI stub: Loaded initrd from KAVRO_EFI_INITRD_MEDIA_GUID device path\n"));
        uint64_t start = chosen_u64(f.tree(), "kavro,initrd-start");
        uint64_t end = chosen_u64(f.tree(), "kavro,initrd-end");
        EXPECT_EQ(end - start, 10000u);
        EXPECT_EQ(((uint8_t *)(uintptr_t)start)[9999], 0x42);
    }
}

TEST(EfiStub, RefusalsBeforeAnythingIsAllocated)
{
    {
        fake_firmware f;
        // Flipping one bit spoils the signature. The console must stay empty, as a table that
        // failed this check gives no reason to use its output pointer.
        f.st.hdr.signature ^= 1;
        EXPECT_EQ(f.run(), EFI_INVALID_PARAMETER);
        EXPECT_EQ(f.console, "");
    }
    {
        fake_firmware f;
        // The global outlives this test, so it is put back right after the run. The check in
        // between is an EXPECT, which does not leave the function before the value is restored.
        uint32_t saved = arch_mmfr0;
        arch_mmfr0 = 0x10201104; // a VMSA without the address extension
        EXPECT_EQ(f.run(), EFI_UNSUPPORTED);
        arch_mmfr0 = saved;
        EXPECT_THAT(f.console, HasSubstr("EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n"));
        EXPECT_TRUE(f.taken.empty());
    }
}

// Covers the run-time address choices: the call skipped, a fixed start at 0x20000000 without
// randomisation, a failing call, and addresses equal to the physical ones when the attributes
// table marks regions non-executable.
TEST(EfiStub, VirtualMapChoices)
{
    struct {
        const char *cmdline;
        bool svam_fails;
        bool flat_table;
        bool called;
        uint64_t first_virt; // 0: just check the rule below
    } cases[] = {
        {"efi=novamap", false, false, false, 0},
        {"nokaslr", false, false, true, 0x20000000},
        {"", true, false, true, 0},
        {"", false, true, true, 0x7f000000},
    };
    for (const auto &c : cases) {
        fake_firmware f;
        f.set_cmdline(c.cmdline);
        f.svam_fails = c.svam_fails;
        // Static because the table list keeps only a pointer to it. The header takes the first
        // element and the descriptor is written directly behind it, in the room of the remaining
        // ones.
        static efi_memory_attributes_table_t attrs[4];
        if (c.flat_table) {
            // One run-time data region marked non-executable.
            auto *t = attrs;
            *t = {1, 1, sizeof(efi_memory_desc_t), 0};
            auto *d = (efi_memory_desc_t *)(t + 1);
            *d = {EfiRuntimeServicesData, 0, 0x7f012000, 0, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_XP};
            f.tables.push_back({EFI_MEMORY_ATTRIBUTES_TABLE_GUID, t});
            f.st.tables = f.tables.data();
            f.st.nr_tables = f.tables.size();
        }
        ASSERT_EQ(f.run(), EFI_SUCCESS) << c.cmdline;
        EXPECT_EQ(f.svam_called, c.called) << c.cmdline;
        // The map handed to the kernel says what was done.
        auto *map = (uint8_t *)(uintptr_t)chosen_u64(f.tree(), "kavro,uefi-mmap-start");
        uint32_t n = chosen_u32(f.tree(), "kavro,uefi-mmap-size") / fake_firmware::DESC;
        std::vector<uint64_t> virt;
        for (uint32_t i = 0; i < n; i++) {
            auto *d = (efi_memory_desc_t *)(map + i * fake_firmware::DESC);
            if (d->attribute & EFI_MEMORY_RUNTIME)
                virt.push_back(d->virt_addr);
        }
        ASSERT_EQ(virt.size(), 2u) << c.cmdline;
        // After a failed call the kernel must find zero virtual addresses, so it cannot mistake
        // the planned addresses for ones the firmware accepted.
        if (c.svam_fails) {
            EXPECT_EQ(virt[0], 0u);
            EXPECT_EQ(virt[1], 0u);
        } else if (c.first_virt) {
            EXPECT_EQ(virt[0], c.first_virt) << c.cmdline;
        } else {
            EXPECT_GE(virt[0], 0x20000000u);
        }
    }
}

TEST(EfiStub, ExitRetriedWhenTheMapChanged)
{
    fake_firmware f;
    // The first attempt is refused and changes the key, so the run succeeds only if the stub
    // fetches the map again and exits with the new key.
    f.exit_failures = 1;
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    EXPECT_TRUE(f.exited);
}

TEST(EfiStub, LongCommandLineAndLongMessages)
{
    fake_firmware f;
    f.set_cmdline(std::string(2000, 'x'));
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    EXPECT_THAT(f.console, HasSubstr("EFI stub: WARNING: Command line is too long: truncated to 1023 bytes\n"));
    int len;
    // The property must hold exactly the number of bytes the warning states, 1023 of the 2000
    // given.
    EXPECT_EQ(strlen((const char *)chosen_prop(f.tree(), "bootargs", &len)), 1023u);

    // Building g takes over the global pointer while f is still alive, so f must not be run again
    // after this point. The 250-character file name makes the error message too long for the
    // stub's print buffer.
    fake_firmware g;
    g.set_cmdline("dtb=" + std::string(250, 'd'));
    EXPECT_EQ(g.run(), EFI_LOAD_ERROR);
    EXPECT_THAT(g.console, HasSubstr("ddd[Message truncated]\n"));
}

// A case gives the option, the mode expected to be current afterwards and a message. Mode 1 as the
// result of a request means it was rejected: 7 is out of range, 1024x768 exists only as rgb, and
// 1280x1024 is blt only. For auto, mode 2 is the largest usable one.
TEST(EfiStub, GraphicsModeFromTheVideoOption)
{
    struct {
        const char *option;
        bool set_fails;
        uint32_t final_mode;
        const char *message; // printed, or null
    } cases[] = {
        {"", false, 1, nullptr},
        {"video=efifb:mode=2", false, 2, nullptr},
        {"video=efifb:mode=0", false, 0, nullptr},
        {"video=efifb:mode=3", false, 1, "EFI stub: ERROR: Invalid PixelFormat\n"},
        {"video=efifb:mode=7", false, 1, "EFI stub: ERROR: Requested mode is invalid\n"},
        {"video=efifb:1024x768", false, 2, nullptr},
        {"video=efifb:640x480,bgr", false, 0, nullptr},
        {"video=efifb:1024x768,bgr", false, 1, "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"video=efifb:1280x1024", false, 1, "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"video=efifb:auto", false, 2, nullptr},
        {"video=efifb:mode=2", true, 1, "EFI stub: ERROR: Failed to set requested mode\n"},
        {"video=efifb:list", false, 1,
         "EFI stub: Available graphics modes are 0-3\n"
         "EFI stub:   * = current mode\n  - = unusable mode\n"
         "EFI stub: Mode   0   : Resolution 640x480-bgr\n"
         "EFI stub: Mode   1 * : Resolution 800x600-bgr\n"
         "EFI stub: Mode   2   : Resolution 1024x768-rgb\n"
         "EFI stub: Mode   3  -: Resolution 1280x1024-blt\n"
         "EFI stub: \nPress any key to continue (or wait 10 seconds)\n"},
    };
    for (const auto &c : cases) {
        fake_firmware f;
        f.add_display();
        f.set_mode_fails = c.set_fails;
        f.set_cmdline(c.option);
        ASSERT_EQ(f.run(), EFI_SUCCESS) << c.option;
        EXPECT_EQ(f.gop_mode.mode, c.final_mode) << c.option;
        if (c.message)
            EXPECT_THAT(f.console, HasSubstr(c.message)) << c.option;
        else
            EXPECT_THAT(f.console, Not(HasSubstr("ERROR"))) << c.option;
        // Finds the table describing the screen for the kernel. It has to match the mode that
        // ended up set, including when the request failed and mode 1 stayed.
        const kavro_efi_screen_info *si = nullptr;
        for (auto &t : f.tables)
            if (efi_guid_eq(t.guid, KAVRO_EFI_SCREEN_INFO_TABLE_GUID))
                si = (const kavro_efi_screen_info *)t.table;
        ASSERT_NE(si, nullptr) << c.option;
        EXPECT_EQ(si->width, f.modes[c.final_mode].hres) << c.option;
        EXPECT_EQ(si->stride, si->width * 4);
        EXPECT_EQ(si->fb_base, 0x10000000u);
    }
}

// Clearing bit 2 turns 0x0007 into 0x0003 on the bridges only. A later no_ option cancels the
// earlier one, and a failed register write must stop the boot and give the kernel's memory back.
TEST(EfiStub, BusMasteringOffOnBridgesWhenAsked)
{
    struct {
        const char *cmdline;
        bool write_fails;
        uint16_t bridge_cmd;
        bool boots;
    } cases[] = {
        {"", false, 0x0007, true},
        {"efi=disable_early_pci_dma", false, 0x0003, true},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", false, 0x0007, true},
        {"efi=debug,disable_early_pci_dma", true, 0x0007, false},
    };
    for (const auto &c : cases) {
        fake_firmware f;
        f.pci.reserve(3);
        f.add_pci(0x0604, c.write_fails); // bridge
        f.add_pci(0x0200);                // network controller
        f.add_pci(0x0604, c.write_fails); // another bridge
        f.set_cmdline(c.cmdline);
        efi_status_t s = f.run();
        EXPECT_EQ(f.entry.entered, c.boots) << c.cmdline;
        EXPECT_EQ(f.pci[0].command, c.bridge_cmd) << c.cmdline;
        EXPECT_EQ(f.pci[2].command, c.bridge_cmd) << c.cmdline;
        EXPECT_EQ(f.pci[1].command, 0x0007) << "only bridges: " << c.cmdline;
        if (!c.boots) {
            EXPECT_NE(s, EFI_SUCCESS);
            EXPECT_THAT(f.console, HasSubstr("EFI stub: ERROR: Failed to disable PCI busmastering\n"));
            EXPECT_THAT(f.console, HasSubstr("EFI stub: ERROR: Failed to update FDT and exit boot services\n"));
            EXPECT_TRUE(f.taken.empty());
        }
    }
}

// The generator starts from a fixed seed, so a failing line comes up again on the next run. Lines
// have 1 to 12 pieces, following the round number.
TEST(EfiStub, RandomCommandLinesNeverCrash)
{
    // Pieces of real options glued at random, with stray separators.
    const char *pieces[] = {"nokaslr", "quiet", "noinitrd", "efi=", "novamap", ",", "debug",
                            "nochunk", "video=efifb:", "mode=", "list", "auto", "rgb", "x",
                            "1024", "=", " ", "dtb=", "\"", "a/b.dtb", "\xff", "0"};
    uint32_t seed = 77;
    for (int round = 0; round < 400; round++) {
        std::string line;
        int n = 1 + round % 12;
        for (int i = 0; i < n; i++) {
            seed = seed * 1103515245 + 12345;
            // Uses the upper bits, because the low bits of this kind of generator repeat after
            // very short periods.
            line += pieces[(seed >> 16) % (sizeof pieces / sizeof *pieces)];
        }
        // "list" would wait for a key; none comes, so it returns at once.
        fake_firmware f;
        f.add_display();
        f.set_cmdline(line);
        efi_status_t s = f.run();
        // A run either reaches the kernel or reports an error. Success without entry would mean
        // that the stub returned early without noticing.
        EXPECT_TRUE(f.entry.entered || s != EFI_SUCCESS) << line;
    }
}

// Appends the low n bytes of x, lowest first: 0x000B with n = 2 becomes 0B 00.
void put_le(std::vector<uint8_t> &v, uint64_t x, int n)
{
    for (int i = 0; i < n; i++)
        v.push_back((uint8_t)(x >> (8 * i)));
}

// A crypto-agile event log: the "Spec ID Event03" header event naming SHA-1
// and SHA-256, then events with both digests. Returns the offset of the
// last event.
size_t make_tcg2_log(std::vector<uint8_t> &log, const std::vector<int> &data_sizes)
{
    std::vector<uint8_t> spec;
    const char sig[] = "Spec ID Event03";
    // sizeof counts the terminating zero, which belongs to the 16-byte signature field.
    spec.insert(spec.end(), sig, sig + sizeof sig);
    put_le(spec, 0, 4);                    // platform class
    spec.insert(spec.end(), {0, 2, 0, 2}); // version 2.0, errata, uintn size
    put_le(spec, 2, 4);                    // algorithms
    put_le(spec, 0x0004, 2), put_le(spec, 20, 2);
    put_le(spec, 0x000B, 2), put_le(spec, 32, 2);
    spec.push_back(0);                     // vendor info size
    // The header uses the old layout with a single 20-byte digest: 32 bytes of fields and then the
    // 37-byte specification, 69 in total.
    put_le(log, 0, 4), put_le(log, 3, 4);  // PCR 0, EV_NO_ACTION
    log.insert(log.end(), 20, 0);
    put_le(log, spec.size(), 4);
    log.insert(log.end(), spec.begin(), spec.end());
    // With no further events the last event is the header itself, at offset 0.
    size_t last = 0;
    for (int n : data_sizes) {
        last = log.size();
        // PCR, type and digest count, followed by two digests and the data, 76 bytes plus n. For
        // sizes 7 and 11 the events start at 69 and 152, and the log ends at 239.
        put_le(log, 7, 4), put_le(log, 0x80000001, 4), put_le(log, 2, 4);
        put_le(log, 0x0004, 2), log.insert(log.end(), 20, 0x11);
        put_le(log, 0x000B, 2), log.insert(log.end(), 32, 0x22);
        put_le(log, n, 4), log.insert(log.end(), (size_t)n, 0x33);
    }
    return last;
}

TEST(EfiStub, TpmEventLogKeptForTheKernel)
{
    struct {
        const char *name;
        std::vector<int> events;
        bool old_format;
    } cases[] = {
        {"header only", {}, false},
        {"two events", {7, 11}, false},
        {"1.2 format", {5}, true},
    };
    for (const auto &c : cases) {
        fake_firmware f;
        f.tpm_last = make_tcg2_log(f.tpm_log, c.events);
        f.tcg2_only_old_format = c.old_format;
        if (c.old_format) {
            // Old format: every event is PCR, type, SHA-1, size, data.
            f.tpm_log.clear();
            for (int k = 0; k < 2; k++) {
                f.tpm_last = f.tpm_log.size();
                put_le(f.tpm_log, 0, 4), put_le(f.tpm_log, 1, 4);
                f.tpm_log.insert(f.tpm_log.end(), 20, 0x44);
                put_le(f.tpm_log, 9, 4), f.tpm_log.insert(f.tpm_log.end(), 9, 0x55);
            }
        }
        // Filler that must not be kept. The saved size has to come from parsing the last event,
        // since nothing in the callback says where the log stops.
        f.tpm_log.insert(f.tpm_log.end(), 64, 0xEE); // unused room after the log
        ASSERT_EQ(f.run(), EFI_SUCCESS) << c.name;
        const kavro_efi_tpm_log *log = nullptr;
        for (auto &t : f.tables)
            if (efi_guid_eq(t.guid, KAVRO_EFI_TPM_EVENT_LOG_GUID))
                log = (const kavro_efi_tpm_log *)t.table;
        ASSERT_NE(log, nullptr) << c.name;
        EXPECT_EQ(log->size, f.tpm_log.size() - 64) << c.name;
        EXPECT_EQ(log->version, c.old_format ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                             : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
        EXPECT_EQ(memcmp(log->log, f.tpm_log.data(), log->size), 0);
    }
    // A header without the signature keeps no log.
    fake_firmware f;
    f.tpm_last = make_tcg2_log(f.tpm_log, {4});
    // Offset 32 is the first byte of the signature, just behind the header event's PCR, type,
    // digest and size.
    f.tpm_log[32] = 'X';
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    for (auto &t : f.tables)
        EXPECT_FALSE(efi_guid_eq(t.guid, KAVRO_EFI_TPM_EVENT_LOG_GUID));
}

TEST(EfiStub, MemoryClearRequestedWhereOffered)
{
    for (bool offered : {false, true}) {
        fake_firmware f;
        if (offered)
            f.vars["MemoryOverwriteRequestControl"] = {7, 0};
        ASSERT_EQ(f.run(), EFI_SUCCESS);
        auto it = f.set_vars.find("MemoryOverwriteRequestControl");
        // Checks both directions: the request is written when the variable exists, and the stub
        // does not create it where the firmware does not offer it.
        ASSERT_EQ(it != f.set_vars.end(), offered);
        if (offered) {
            EXPECT_EQ(it->second.first, 7u);
            EXPECT_EQ(it->second.second, std::vector<uint8_t>{1});
        }
    }
}

// Formats into a 64-byte buffer and returns it as a string. Expected results must be shorter than
// that, or they would be cut.
std::string fmt(const char *f, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, f);
    efi_vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

TEST(EfiFormatter, Conversions)
{
    const efi_char16_t wide[] = {'E', 'F', 'I', 0};
    EXPECT_EQ(fmt("%ls|%ls", wide, (const efi_char16_t *)nullptr), "EFI|(null)");
    EXPECT_EQ(fmt("%s", (const char *)nullptr), "(null)");
    // The last conversion prints an optional number: precision 0 makes a value of 0 produce no
    // characters. In the next check hh keeps only the low byte, so 0x108 prints as 8.
    EXPECT_EQ(fmt("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu", 7u, '*', ' ', 1024u, 768u, "BGRR", 0),
              "Mode   7 * : Resolution 1024x768-BGRR");
    EXPECT_EQ(fmt("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu", 12u, ' ', '-', 640u, 480u, "BGRR", 0x108),
              "Mode  12  -: Resolution 640x480-BGRR8");
    EXPECT_EQ(fmt("0x%lx %d %05d %-4d| %x", 0xdeadbeefUL, -42, 42, 7, 0u), "0xdeadbeef -42 00042 7   | 0");
    // The largest 64-bit value, 20 digits, shows that the conversion neither drops the upper half
    // nor treats it as signed.
    EXPECT_EQ(fmt("%llu%%", 18446744073709551615ull), "18446744073709551615%");
}

} // namespace
