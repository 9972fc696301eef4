// Early consoles: chosen by "earlycon" on the command line (by name, with
// an address and options) or by the device tree's /chosen "stdout-path",
// they print the log before the driver model exists.
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/of_fdt.h>
#include <kavro/printk.h>
#include <kavro/serial_core.h>
#include <kavro/string.h>

extern "C" {
#include <libfdt.h>
}

extern "C" {
// Picks one entry of the early console table and brings it up as a boot console. Control enters
// through setup_earlycon, where the text names the entry, or early_init_dt_scan_chosen_stdout,
// where a device tree node's compatible string does. Each path clears the shared
// early_console_dev, fills in its port, and meets the other in earlycon_start, which names, maps,
// sets up and registers early_con. Both paths refuse to run while that console is registered,
// because there is one device and one console for the whole file. The drivers' output routines
// then reach the registers through serial_early_read and serial_early_write.
const earlycon_id *earlycon_table_begin = earlycon_table;
const earlycon_id *earlycon_table_end = earlycon_table + EARLYCON_TABLE_SIZE;
}

namespace {

// Static storage, because the console must outlive the set-up call once it is registered. The
// set-up paths clear early_console_dev but not this object; earlycon_reset_for_test clears both.
console early_con;
earlycon_device early_console_dev;

// The console name and index come from the early console's name: its
// trailing digits are the index ("uart8250" is "uart" 8250).
void earlycon_init_name(earlycon_device *dev, const char *name)
{
    console *con = dev->con;
    size_t len = strlen(name);
    size_t cut = len;
    while (cut > 0 && name[cut - 1] >= '0' && name[cut - 1] <= '9')
        cut--;
    // A name made of digits alone is kept whole, with index 0, rather than leaving the console
    // nameless.
    if (cut == 0)
        cut = len;
    // Leaves room for the terminating zero in the fixed-size name.
    if (cut >= sizeof(con->name))
        cut = sizeof(con->name) - 1;
    memcpy(con->name, name, cut);
    con->name[cut] = 0;
    con->index = cut < len ? (short)simple_strtoul(name + cut, nullptr, 10) : 0;
}

void earlycon_print_info(earlycon_device *dev)
{
    console *con = dev->con;
    uart_port *port = &dev->port;
    if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 || port->iotype == UPIO_MEM32 ||
        port->iotype == UPIO_MEM32BE) {
        const char *width = port->iotype == UPIO_MEM16 ? "16"
                            : (port->iotype == UPIO_MEM32 || port->iotype == UPIO_MEM32BE) ? "32"
                                                                                              : "";
        printk(KERN_INFO "earlycon: %s%d at MMIO%s %pa (options '%s')\n", con->name, con->index, width,
               &port->mapbase, dev->options);
    } else {
        printk(KERN_INFO "earlycon: %s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index,
               port->iobase, dev->options);
    }
}

// "[io|mmio|mmio16|mmio32|mmio32be,]<addr>[,options]"
int parse_options(earlycon_device *dev, char *options)
{
    // Reads left to right: "mmio32,0x9000000,115200n8" gives UPIO_MEM32, mapbase 0x9000000, a
    // register shift of 2, baud 115200 and the option text "115200n8".
    uart_port *port = &dev->port;
    if (!options)
        return -EINVAL;
    size_t length;
    int iotype = -1;
    if (!strncmp(options, "mmio32be,", 9)) {
        iotype = UPIO_MEM32BE;
        options += 9;
    } else if (!strncmp(options, "mmio32,", 7)) {
        iotype = UPIO_MEM32;
        options += 7;
    } else if (!strncmp(options, "mmio16,", 7)) {
        iotype = UPIO_MEM16;
        options += 7;
    } else if (!strncmp(options, "mmio,", 5)) {
        iotype = UPIO_MEM;
        options += 5;
    } else if (!strncmp(options, "io,", 3)) {
        iotype = UPIO_PORT;
        // A bare address counts as byte-wide MMIO. The "0x" is not skipped, since the number
        // parser needs it to choose base 16.
        options += 3;
    } else if (!strncmp(options, "0x", 2)) {
        iotype = UPIO_MEM;
    } else {
        return -EINVAL;
    }
    char *end;
    unsigned long long addr = simple_strtoull(options, &end, 0);
    // No digits were consumed, so there is no address. The port has not been touched yet, and
    // register_earlycon relies on that: it sees both addresses still zero and reports a bad
    // address.
    if (end == options)
        return -EINVAL;
    port->iotype = (unsigned)iotype;
    if (iotype == UPIO_PORT) {
        port->iobase = (unsigned long)addr;
    } else {
        port->mapbase = addr;
    }
    options = end;
    // The wider access types imply registers spaced by their width, 4 or 2 bytes. Plain MMIO and
    // I/O ports keep the shift of 0 left by the caller's memset.
    if (iotype == UPIO_MEM32 || iotype == UPIO_MEM32BE)
        port->regshift = 2;
    else if (iotype == UPIO_MEM16)
        port->regshift = 1;
    if (*options == ',') {
        options++;
        // The number stops at the first non-digit, so "115200n8" yields 115200, while the whole
        // text is kept, cut to fit, in dev->options.
        dev->baud = (unsigned)simple_strtoul(options, nullptr, 0);
        length = strnlen(options, sizeof(dev->options) - 1);
        memcpy(dev->options, options, length);
        dev->options[length] = 0;
    }
    return 0;
}

int map_port(uart_port *port)
{
    if (port->iotype == UPIO_PORT)
        return 0; // no I/O ports on this platform's early path
    // One fixed window of 0x1000 bytes is mapped, so register offsets, after the shift, must stay
    // below that. For an I/O port membase stays null, and the set-up routines in
    // earlycon_ports.cpp answer that with -ENODEV.
    port->membase = (u8 *)early_io_map(port->mapbase, 0x1000);
    return port->membase ? 0 : -ENOMEM;
}

// Names, maps and announces the port, runs the driver's set-up and registers
// the boot console when the driver gave it a write routine.
int earlycon_start(earlycon_device *dev, const earlycon_id *match, const char *options)
{
    // CON_ENABLED is left out here; earlycon_registered tests for it, so a set-up that stops
    // halfway does not count as registered.
    early_con.flags = CON_PRINTBUFFER | CON_BOOT;
    dev->con = &early_con;
    earlycon_init_name(dev, match->name);
    // Mapping comes before match->setup, which checks membase.
    if (map_port(&dev->port))
        return -ENOMEM;
    earlycon_print_info(dev);
    int err = match->setup(dev, options);
    if (err < 0)
        return err;
    // The set-up routine reports success by installing early_con.write as well as by its return
    // value; without a write routine there is nothing to register.
    if (!early_con.write)
        return -ENODEV;
    // Set before registration, because the write routines find their port through con->data and
    // may be called as soon as the console is registered.
    early_con.data = dev;
    register_console(&early_con);
    return 0;
}

int register_earlycon(char *buf, const earlycon_id *match)
{
    earlycon_device *dev = &early_console_dev;
    uart_port *port = &dev->port;
    // Wipes what an earlier attempt left, so that the address test below sees just this call's
    // values.
    memset(dev, 0, sizeof(*dev));
    // On success the driver gets the text after the address, not the whole string. A null or
    // unparsable buf leaves the address at zero and ends in -ENXIO.
    if (buf && !parse_options(dev, buf))
        buf = dev->options;
    if (!port->mapbase && !port->iobase) {
        printk(KERN_WARNING "earlycon: [%s] bad address\n", match->name);
        return -ENXIO;
    }
    return earlycon_start(dev, match, buf);
}

bool earlycon_registered() { return early_con.write != nullptr && (early_con.flags & CON_ENABLED); }

// The address of a "reg" entry through the parents' "ranges".
bool translate_address(const void *fdt, int node, u64 *out)
{
    // Example: a node with reg 0x1000 under a bus whose ranges map child 0 to parent 0x9000000 for
    // 0x10000 bytes translates to 0x9001000. A node directly under the root skips the loop and
    // keeps its reg address.
    int parent = fdt_parent_offset(fdt, node);
    if (parent < 0)
        return false;
    int ac = fdt_address_cells(fdt, parent);
    // The result is a u64, so at most two 32-bit cells fit.
    if (ac < 1 || ac > 2)
        return false;
    int len;
    const fdt32_t *reg = (const fdt32_t *)fdt_getprop(fdt, node, "reg", &len);
    if (!reg || len < ac * 4)
        return false;
    u64 addr = of_read_number((const u32 *)reg, ac);
    // Climb: every bus between the node and the root must map the address.
    int child_ac = ac;
    // Offset 0 is the root node, whose address space is the CPU's, so the climb ends there.
    for (int bus = parent; bus > 0;) {
        int up = fdt_parent_offset(fdt, bus);
        if (up < 0)
            return false;
        int rlen;
        const fdt32_t *ranges = (const fdt32_t *)fdt_getprop(fdt, bus, "ranges", &rlen);
        if (!ranges)
            return false; // a bus without "ranges" does not map its children
        int pac = fdt_address_cells(fdt, up);
        int sc = fdt_size_cells(fdt, bus);
        // An empty "ranges" means the bus maps its children one to one, and the address passes
        // through unchanged.
        if (rlen > 0) {
            // An entry is child address, parent address and size, counted in cells; rlen is in
            // bytes, hence the division by 4 in the loop.
            int entry = child_ac + pac + sc;
            bool found = false;
            for (int off = 0; off + entry <= rlen / 4; off += entry) {
                u64 cb = of_read_number((const u32 *)ranges + off, child_ac);
                u64 pb = of_read_number((const u32 *)ranges + off + child_ac, pac);
                u64 sz = of_read_number((const u32 *)ranges + off + child_ac + pac, sc);
                // Comparing the distance from cb with the size avoids computing cb + sz, which
                // could wrap at the top of the address space.
                if (addr >= cb && addr - cb < sz) {
                    addr = addr - cb + pb;
                    found = true;
                    break;
                }
            }
            if (!found)
                return false;
        }
        // The address is now in the parent bus's terms, so the next round must read child
        // addresses with that bus's cell count.
        child_ac = pac;
        bus = up;
    }
    *out = addr;
    return true;
}

int of_setup_earlycon(const earlycon_id *match, int node, const char *options)
{
    const void *fdt = initial_boot_params;
    earlycon_device *dev = &early_console_dev;
    uart_port *port = &dev->port;
    memset(dev, 0, sizeof(*dev));
    // Byte access is the default when the node has no "reg-io-width".
    port->iotype = UPIO_MEM;
    u64 addr;
    if (!translate_address(fdt, node, &addr)) {
        printk(KERN_WARNING "earlycon: [%s] bad address\n", match->name);
        return -ENXIO;
    }
    port->mapbase = addr;
    int len;
    const fdt32_t *val = (const fdt32_t *)fdt_getprop(fdt, node, "reg-offset", &len);
    // Properties count only when they are exactly one cell long; others are ignored. The offset is
    // added after translation, so it is in CPU addresses.
    if (val && len == 4)
        port->mapbase += fdt32_ld(val);
    val = (const fdt32_t *)fdt_getprop(fdt, node, "reg-shift", &len);
    if (val && len == 4)
        port->regshift = fdt32_ld(val);
    bool big_endian = fdt_getprop(fdt, node, "big-endian", nullptr) != nullptr;
    val = (const fdt32_t *)fdt_getprop(fdt, node, "reg-io-width", &len);
    if (val && len == 4) {
        switch (fdt32_ld(val)) {
        case 1:
            port->iotype = UPIO_MEM;
            break;
        case 2:
            port->iotype = UPIO_MEM16;
            break;
        case 4:
            // "big-endian" matters for 4-byte access alone; widths 1 and 2 ignore it.
            port->iotype = big_endian ? UPIO_MEM32BE : UPIO_MEM32;
            break;
        default:
            printk(KERN_WARNING "earlycon: [%s] unsupported reg-io-width\n", match->name);
            return -EINVAL;
        }
    }
    val = (const fdt32_t *)fdt_getprop(fdt, node, "current-speed", &len);
    if (val && len == 4)
        dev->baud = fdt32_ld(val);
    val = (const fdt32_t *)fdt_getprop(fdt, node, "clock-frequency", &len);
    if (val && len == 4)
        port->uartclk = fdt32_ld(val);
    // Options from the stdout path come last, so their speed overrides "current-speed".
    if (options) {
        dev->baud = (unsigned)simple_strtoul(options, nullptr, 0);
        size_t n = strnlen(options, sizeof(dev->options) - 1);
        memcpy(dev->options, options, n);
        dev->options[n] = 0;
    }
    return earlycon_start(dev, match, options);
}

// "earlycon" with or without a value; "console=" reaches here too.
int param_setup_earlycon(char *buf)
{
    // Without a value the device tree decides. A missing tree, node or driver is not an error for
    // the parameter; -EINVAL alone is passed on.
    if (!buf)
        return early_init_dt_scan_chosen_stdout() == -EINVAL ? -EINVAL : 0;
    int err = setup_earlycon(buf);
    // An unknown name may belong to an ordinary console, and a second request finds the first one
    // running; neither should be reported as a bad parameter.
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}

} // namespace

extern "C" {

int setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -EINVAL;
    if (earlycon_registered())
        return -EALREADY;
    for (const earlycon_id *match = earlycon_table_begin; match < earlycon_table_end; match++) {
        size_t len = strlen(match->name);
        if (strncmp(buf, match->name, len))
            continue;
        if (buf[len]) {
            // The name must end at a comma or at the end of the text. "uart8250,mmio,..." starts
            // with "uart", but '8' follows, so the search goes on to the "uart8250" entry.
            if (buf[len] != ',')
                continue;
            buf += len + 1;
        } else {
            buf = nullptr;
        }
        return register_earlycon(buf, match);
    }
    return -ENOENT;
}

int early_init_dt_scan_chosen_stdout()
{
    const void *fdt = initial_boot_params;
    if (!fdt)
        return -ENOENT;
    if (earlycon_registered())
        return -EALREADY;
    const char *options = nullptr;
    int node = of_stdout_node(fdt, &options);
    if (node < 0)
        return -ENOENT;
    for (const earlycon_id *match = earlycon_table_begin; match < earlycon_table_end; match++) {
        // Entries with an empty compatible string can be chosen by name alone.
        if (!match->compatible[0])
            continue;
        // Zero means the node is compatible. The first hit in table order wins.
        if (fdt_node_check_compatible(fdt, node, match->compatible))
            continue;
        return of_setup_earlycon(match, node, options);
    }
    return -ENODEV;
}

u32 serial_early_read(const uart_port *port, unsigned offset)
{
    // The offset counts registers, not bytes: register 5 with a shift of 2 is read at byte 20. The
    // access width follows iotype, and anything not listed is read as one byte.
    volatile u8 *a = port->membase + (offset << port->regshift);
    switch (port->iotype) {
    case UPIO_MEM16:
        return *(volatile u16 *)a;
    case UPIO_MEM32:
        return *(volatile u32 *)a;
    case UPIO_MEM32BE:
        return __builtin_bswap32(*(volatile u32 *)a);
    default:
        return *a;
    }
}

void serial_early_write(const uart_port *port, unsigned offset, u32 value)
{
    // Same addressing as serial_early_read; the value is cut to the access width, so a byte-wide
    // port stores the low 8 bits.
    volatile u8 *a = port->membase + (offset << port->regshift);
    switch (port->iotype) {
    case UPIO_MEM16:
        *(volatile u16 *)a = (u16)value;
        break;
    case UPIO_MEM32:
        *(volatile u32 *)a = value;
        break;
    case UPIO_MEM32BE:
        *(volatile u32 *)a = __builtin_bswap32(value);
        break;
    default:
        *a = (u8)value;
    }
}

void earlycon_reset_for_test()
{
    // Unregister before clearing, since the console list still refers to early_con. Afterwards its
    // write pointer is null and set-up can run again.
    if (earlycon_registered())
        unregister_console(&early_con);
    memset(&early_con, 0, sizeof(early_con));
    memset(&early_console_dev, 0, sizeof(early_console_dev));
}

} // extern "C"

early_param("earlycon", param_setup_earlycon);
