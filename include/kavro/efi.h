// UEFI as the boot wrapper's stub and the kernel see it: types, tables,
// protocols and GUIDs as the UEFI specification defines them (32-bit ARM
// calling convention, the platform's ordinary one), and the tables the stub
// installs for the kernel with their GUIDs.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

using efi_status_t = uintptr_t;
using efi_handle_t = void *;
using efi_char16_t = uint16_t;
using efi_physical_addr_t = uint64_t;

// The top bit of a native word marks an error, so on 32-bit ARM, where efi_status_t has 4 bytes,
// the shift is 4 * 8 - 1 = 31 and EFI_ERR is 0x80000000. EFI_NOT_FOUND, code 14, then becomes
// 0x8000000e.
constexpr efi_status_t EFI_ERR = (efi_status_t)1 << (sizeof(efi_status_t) * 8 - 1);
constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERR | 1;
constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERR | 2;
constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERR | 3;
// Calls with an in/out size return this when the buffer is short and store the size needed, so a
// caller can ask once, allocate and ask again.
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERR | 5;
constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERR | 9;
constexpr efi_status_t EFI_NOT_FOUND = EFI_ERR | 14;

// The members take 4 + 2 + 2 + 8 = 16 bytes without padding. The first three are stored in the
// processor's byte order and d as plain bytes, which is why the initialisers below group the
// digits this way.
struct efi_guid_t {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};

// Compares the raw bytes, which is valid only because efi_guid_t has no padding; the loop's 16
// must stay equal to its size.
inline bool efi_guid_eq(const efi_guid_t &x, const efi_guid_t &y)
{
    const uint8_t *p = (const uint8_t *)&x, *q = (const uint8_t *)&y;
    for (int i = 0; i < 16; i++)
        if (p[i] != q[i])
            return false;
    return true;
}

struct efi_table_hdr_t {
    uint64_t signature;
    uint32_t revision;
    uint32_t headersize;
    uint32_t crc32;
    uint32_t reserved;
};

constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

// The order gives the values the firmware uses, so EfiConventionalMemory must stay 7; new types
// can only go at the end.
enum efi_memory_type : uint32_t {
    EfiReservedMemoryType, EfiLoaderCode, EfiLoaderData, EfiBootServicesCode,
    EfiBootServicesData, EfiRuntimeServicesCode, EfiRuntimeServicesData,
    EfiConventionalMemory, EfiUnusableMemory, EfiACPIReclaimMemory,
    EfiACPIMemoryNVS, EfiMemoryMappedIO, EfiMemoryMappedIOPortSpace, EfiPalCode,
    EfiPersistentMemory,
};

// Selects how allocate_pages reads *addr on entry: ignored, the highest acceptable address, or the
// exact address wanted. On success *addr holds the start of the block in each case.
enum efi_allocate_type : uint32_t { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };

// Marks regions the runtime services still need after boot services end; they must stay reserved
// and be given a virtual address if the kernel calls those services through a mapping.
constexpr uint64_t EFI_MEMORY_RUNTIME = 1ull << 63;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 2;
// Runtime access is only valid together with boot service access, so a persistent variable the
// kernel can see has 1 | 2 | 4 = 7.
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 4;

// This layout is 40 bytes, but the firmware may use larger descriptors. Step through a map by the
// desc_size that get_memory_map returned, never by sizeof. num_pages counts 4 KiB pages whatever
// page size the kernel uses.
struct efi_memory_desc_t {
    uint32_t type;
    uint32_t pad;
    uint64_t phys_addr;
    uint64_t virt_addr;
    uint64_t num_pages;
    uint64_t attribute;
};

// Header of one node in a packed chain. length includes these 4 bytes, so the next node starts
// length bytes further on, and a length of 0 would make a walk loop for ever.
struct efi_device_path_t {
    uint8_t type, sub_type;
    uint16_t length;
};

// Only the leading slots of the firmware's table are declared, so use it through a pointer and
// never copy it or take its size. Strings are NUL-terminated UTF-16 and a new line needs both "\r"
// and "\n".
struct efi_simple_text_output_t {
    void *reset;
    efi_status_t (*output_string)(efi_simple_text_output_t *, const efi_char16_t *);
};

struct efi_input_key_t {
    uint16_t scan_code;
    efi_char16_t unicode_char;
};

// read_key_stroke does not block; to wait for a key, pass wait_for_key to wait_for_event first.
struct efi_simple_text_input_t {
    void *reset;
    efi_status_t (*read_key_stroke)(efi_simple_text_input_t *, efi_input_key_t *);
    void *wait_for_key;
};

using efi_event_t = void *;

// The firmware fixes each slot's position, so the untyped pointers must stay even though they
// can't be called as they are. With a 24-byte header and 4-byte pointers, allocate_pages sits at
// offset 24 + 2 * 4 = 32. Nothing here may be called once exit_boot_services has succeeded.
struct efi_boot_services_t {
    efi_table_hdr_t hdr;
    void *raise_tpl, *restore_tpl;
    efi_status_t (*allocate_pages)(efi_allocate_type, efi_memory_type, uintptr_t pages,
                                   efi_physical_addr_t *addr);
    efi_status_t (*free_pages)(efi_physical_addr_t addr, uintptr_t pages);
    // map_size is the buffer's size on entry and the map's size on return. Allocating the buffer
    // can itself add descriptors, so leave room for a few more than the first call reported. key
    // identifies this state of the map for exit_boot_services.
    efi_status_t (*get_memory_map)(uintptr_t *map_size, efi_memory_desc_t *map, uintptr_t *key,
                                   uintptr_t *desc_size, uint32_t *desc_ver);
    efi_status_t (*allocate_pool)(efi_memory_type, uintptr_t size, void **buf);
    efi_status_t (*free_pool)(void *buf);
    void *create_event, *set_timer;
    efi_status_t (*wait_for_event)(uintptr_t n, efi_event_t *events, uintptr_t *index);
    void *signal_event, *close_event, *check_event;
    void *install_protocol_interface, *reinstall_protocol_interface,
        *uninstall_protocol_interface;
    efi_status_t (*handle_protocol)(efi_handle_t, const efi_guid_t *, void **);
    void *reserved, *register_protocol_notify, *locate_handle;
    // Moves the path pointer past the part that matched, leaving it at the remaining nodes, so
    // pass a copy if the start is still needed.
    efi_status_t (*locate_device_path)(const efi_guid_t *, efi_device_path_t **, efi_handle_t *);
    // Stores the pointer, not a copy of the table, so the memory must be of a type that outlives
    // boot services. A null table removes the entry.
    efi_status_t (*install_configuration_table)(const efi_guid_t *, void *);
    void *load_image, *start_image, *exit, *unload_image;
    // Fails if key is not that of the current memory map. Any allocation after get_memory_map can
    // change the map, so fetch it last and, on failure, fetch it again before retrying.
    efi_status_t (*exit_boot_services)(efi_handle_t, uintptr_t key);
    void *get_next_monotonic_count;
    efi_status_t (*stall)(uintptr_t us);
    void *set_watchdog_timer, *connect_controller, *disconnect_controller, *open_protocol,
        *close_protocol, *open_protocol_information, *protocols_per_handle,
        *locate_handle_buffer;
    efi_status_t (*locate_protocol)(const efi_guid_t *, void *registration, void **);
};
// locate_handle, which the table above keeps as an untyped slot.
enum efi_locate_search_type : uint32_t { AllHandles, ByRegisterNotify, ByProtocol };
using efi_locate_handle_t = efi_status_t (*)(efi_locate_search_type, const efi_guid_t *, void *key,
                                             uintptr_t *size, efi_handle_t *handles);

enum efi_pci_io_width : uint32_t { EfiPciIoWidthUint8, EfiPciIoWidthUint16, EfiPciIoWidthUint32 };
struct efi_pci_io_access_t {
    efi_status_t (*read)(void *pci, efi_pci_io_width, uint64_t offset, uintptr_t count, void *buf);
    efi_status_t (*write)(void *pci, efi_pci_io_width, uint64_t offset, uintptr_t count, void *buf);
};
struct efi_pci_io_t {
    void *poll_mem, *poll_io;
    efi_pci_io_access_t mem, io;
    // Configuration space accesses: offset is in bytes but count is in units of the width, so
    // EfiPciIoWidthUint32 with count 2 moves 8 bytes.
    struct {
        efi_status_t (*read)(efi_pci_io_t *, efi_pci_io_width, uint32_t offset, uintptr_t count,
                             void *buf);
        efi_status_t (*write)(efi_pci_io_t *, efi_pci_io_width, uint32_t offset, uintptr_t count,
                              void *buf);
    } pci;
};

// Unlike the boot services, these remain usable after exit_boot_services. The untyped slots hold
// the later ones at their fixed offsets.
struct efi_runtime_services_t {
    efi_table_hdr_t hdr;
    void *get_time, *set_time, *get_wakeup_time, *set_wakeup_time;
    // Takes descriptors with virt_addr filled in for the runtime regions. It may be called only
    // once, after exit_boot_services, and the services must be called at the new addresses
    // afterwards.
    efi_status_t (*set_virtual_address_map)(uintptr_t map_size, uintptr_t desc_size,
                                            uint32_t desc_ver, efi_memory_desc_t *map);
    void *convert_pointer;
    efi_status_t (*get_variable)(const efi_char16_t *name, const efi_guid_t *vendor,
                                 uint32_t *attr, uintptr_t *size, void *data);
    // name and vendor are both input and output: pass the previous pair back unchanged to get the
    // next. name_size is in bytes, not characters.
    efi_status_t (*get_next_variable_name)(uintptr_t *name_size, efi_char16_t *name, efi_guid_t *vendor);
    efi_status_t (*set_variable)(const efi_char16_t *name, const efi_guid_t *vendor, uint32_t attr,
                                 uintptr_t size, const void *data);
    void *get_next_high_mono_count, *reset_system, *update_capsule, *query_capsule_caps;
    efi_status_t (*query_variable_info)(uint32_t attr, uint64_t *storage_size, uint64_t *remaining_size,
                                        uint64_t *max_variable_size);
};

// An entry is found by comparing guid with efi_guid_eq over the system table's nr_tables entries;
// the array has no terminator.
struct efi_config_table_t {
    efi_guid_t guid;
    void *table;
};

// Once boot services have ended, the console handles and protocols and boottime must no longer be
// used; runtime and tables remain.
struct efi_system_table_t {
    efi_table_hdr_t hdr;
    efi_char16_t *fw_vendor;
    uint32_t fw_revision;
    efi_handle_t con_in_handle;
    efi_simple_text_input_t *con_in;
    efi_handle_t con_out_handle;
    efi_simple_text_output_t *con_out;
    efi_handle_t stderr_handle;
    efi_simple_text_output_t *std_err;
    efi_runtime_services_t *runtime;
    efi_boot_services_t *boottime;
    uintptr_t nr_tables;
    efi_config_table_t *tables;
};

// load_options_size is in bytes, and load_options need not end in a NUL, so bound any scan by the
// size. For UTF-16 text the character count is half of it.
struct efi_loaded_image_t {
    uint32_t revision;
    efi_handle_t parent_handle;
    efi_system_table_t *system_table;
    efi_handle_t device_handle;
    efi_device_path_t *file_path;
    void *reserved;
    uint32_t load_options_size;
    void *load_options;
    void *image_base;
    uint64_t image_size;
    uint32_t image_code_type, image_data_type;
    void *unload;
};

struct efi_file_t {
    uint64_t revision;
    efi_status_t (*open)(efi_file_t *, efi_file_t **, const efi_char16_t *, uint64_t mode,
                         uint64_t attr);
    efi_status_t (*close)(efi_file_t *);
    void *del;
    // size is the buffer's size on entry and the bytes read on return; success with 0 means the
    // end of the file.
    efi_status_t (*read)(efi_file_t *, uintptr_t *size, void *buf);
    void *write, *get_position, *set_position;
    efi_status_t (*get_info)(efi_file_t *, const efi_guid_t *, uintptr_t *size, void *buf);
};

struct efi_simple_file_system_t {
    uint64_t revision;
    efi_status_t (*open_volume)(efi_simple_file_system_t *, efi_file_t **);
};

// size covers this record with its whole name, while file_size is the length of the contents.
// file_name runs past its declared single element, so size the buffer from get_info's answer and
// not from sizeof.
struct efi_file_info_t {
    uint64_t size, file_size, physical_size;
    uint8_t times[48];
    uint64_t attribute;
    efi_char16_t file_name[1];
};

// A null alg selects the firmware's default algorithm; len is in bytes.
struct efi_rng_protocol_t {
    void *get_info;
    efi_status_t (*get_rng)(efi_rng_protocol_t *, const efi_guid_t *alg, uintptr_t len,
                            uint8_t *out);
};

// Called first with a null buf to learn the size through EFI_BUFFER_TOO_SMALL, then with a buffer
// that large. boot_policy must be false for this protocol.
struct efi_load_file2_t {
    efi_status_t (*load_file)(efi_load_file2_t *, efi_device_path_t *, bool boot_policy,
                              uintptr_t *size, void *buf);
};

// With PIXEL_BLT_ONLY there is no frame buffer to write to directly. The mode's mask has a meaning
// only for PIXEL_BIT_MASK.
enum efi_pixel_format : uint32_t {
    PIXEL_RGB_RESERVED_8BIT_PER_COLOR,
    PIXEL_BGR_RESERVED_8BIT_PER_COLOR,
    PIXEL_BIT_MASK,
    PIXEL_BLT_ONLY,
};

struct efi_pixel_bitmask_t {
    uint32_t red, green, blue, reserved;
};

struct efi_gop_mode_info_t {
    uint32_t version;
    uint32_t hres, vres;
    uint32_t pixel_format;
    efi_pixel_bitmask_t mask;
    // Can exceed hres because of padding, so line offsets must use this: 2048 pixels of 4 bytes
    // make an 8192-byte line even when hres is 1920.
    uint32_t pixels_per_scan_line;
};

struct efi_gop_mode_t {
    uint32_t max_mode;
    uint32_t mode;
    efi_gop_mode_info_t *info;
    uintptr_t size_of_info;
    efi_physical_addr_t frame_buffer_base;
    uintptr_t frame_buffer_size;
};

struct efi_gop_t {
    // The firmware allocates *info from its pool, and the caller releases it with free_pool.
    efi_status_t (*query_mode)(efi_gop_t *, uint32_t mode, uintptr_t *size, efi_gop_mode_info_t **info);
    efi_status_t (*set_mode)(efi_gop_t *, uint32_t mode);
    void *blt;
    efi_gop_mode_t *mode;
};

constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct efi_tcg2_protocol_t {
    void *get_capability;
    // last_entry is where the last entry starts, not where the log ends, so the log's length is
    // that offset plus the last entry's own size. A non-zero truncated means that events are
    // missing.
    efi_status_t (*get_event_log)(efi_tcg2_protocol_t *, uint32_t format, efi_physical_addr_t *location,
                                  efi_physical_addr_t *last_entry, uint8_t *truncated);
};

// Only the header: num_entries memory descriptors follow it, spaced desc_size bytes apart.
struct efi_memory_attributes_table_t {
    uint32_t version, num_entries, desc_size, flags;
};

struct efi_rt_properties_table_t {
    uint16_t version, length;
    uint32_t runtime_services_supported;
};
// The mask has its own numbering: this is bit 7, although set_virtual_address_map is the fifth
// slot of the runtime table.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;

// GUIDs the UEFI specification defines.
constexpr efi_guid_t EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Not a protocol: passed to efi_file_t's get_info to ask for an efi_file_info_t.
constexpr efi_guid_t EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid_t EFI_DEVICE_TREE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr efi_guid_t EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr efi_guid_t EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr efi_guid_t EFI_MEMORY_ATTRIBUTES_TABLE_GUID = {
    0xdcfa911d, 0x26eb, 0x469f, {0xa2, 0x20, 0x38, 0xb7, 0xdc, 0x46, 0x12, 0x20}};
constexpr efi_guid_t EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr efi_guid_t EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// The TCG platform reset attack mitigation variable's vendor GUID.
constexpr efi_guid_t EFI_MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};
constexpr efi_guid_t EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// The shim boot loader's variables.
constexpr efi_guid_t EFI_SHIM_LOCK_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// GUIDs shared between this stub and the kernel that reads its tables.
constexpr efi_guid_t KAVRO_EFI_INITRD_MEDIA_GUID = {
    0x7d1a3b52, 0x4c9e, 0x4f0b, {0x9a, 0x61, 0x2e, 0x58, 0xc3, 0x0d, 0x91, 0xb7}};
constexpr efi_guid_t KAVRO_EFI_RANDOM_SEED_TABLE_GUID = {
    0x2f6c8e14, 0x93a7, 0x4d25, {0xb8, 0x0e, 0x51, 0xc4, 0x7a, 0x1f, 0x36, 0xd2}};
constexpr efi_guid_t KAVRO_EFI_MEMRESERVE_TABLE_GUID = {
    0xc14e3d07, 0x5b82, 0x4a6f, {0x8d, 0x39, 0x0f, 0x72, 0xe6, 0x4b, 0xa5, 0x18}};
constexpr efi_guid_t KAVRO_EFI_SCREEN_INFO_TABLE_GUID = {
    0x5e3a9d61, 0x07c4, 0x4b8e, {0x92, 0x1f, 0xd6, 0x3b, 0x48, 0xa0, 0x7c, 0x25}};
constexpr efi_guid_t KAVRO_EFI_TPM_EVENT_LOG_GUID = {
    0xa8c2f41e, 0x6b35, 0x4d97, {0x8e, 0x04, 0x73, 0xb9, 0x1c, 0x5a, 0xe2, 0x60}};
constexpr efi_guid_t KAVRO_EFI_CPU_STATE_TABLE_GUID = {
    0x91b5f0c8, 0x2d47, 0x4e13, {0xa6, 0xfb, 0x3c, 0x80, 0x17, 0x9e, 0x52, 0x6d}};

// Processor state recorded for the kernel at entry to the stub.
struct kavro_efi_cpu_state {
    // The low five bits hold the processor mode, for example 0x13 for SVC and 0x1a for HYP.
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr; // 0 unless entered in HYP mode
};

// The frame buffer the firmware's graphics output left set up.
struct kavro_efi_screen_info {
    // The 64-bit base comes first so that the members pack without gaps: mask starts at offset 32
    // and the record is 48 bytes.
    uint64_t fb_base;
    uint32_t fb_size;
    uint32_t width, height;
    // The firmware counts a line in pixels, so its figure has to be multiplied by the bytes per
    // pixel to fit here.
    uint32_t stride;       // bytes per line
    uint32_t depth;        // bits per pixel
    uint32_t pixel_format; // the firmware's pixel format
    efi_pixel_bitmask_t mask;
};

// The TPM's event log as the firmware kept it: its size, its format
// (EFI_TCG2_EVENT_LOG_FORMAT_*), then the log.
struct kavro_efi_tpm_log {
    uint32_t size;
    uint32_t version;
    // Starts at offset 8, so the whole record takes 8 + size bytes; sizeof covers only the two
    // leading words.
    uint8_t log[];
};

// Random seed table: size, then the bytes.
struct kavro_efi_random_seed {
    uint32_t size;
    // These are bytes despite the name: a 32-byte seed needs 4 + 32 = 36 bytes.
    uint8_t bits[];
};

} // extern "C"
