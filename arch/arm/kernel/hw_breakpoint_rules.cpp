// The rules of the tracer's hardware breakpoint registers: the resource
// word, the register numbers, the checks of a slot and its hardware form,
// and which slot covers an address.
#include <asm/hw_breakpoint.h>
#include <kavro/errno.h>

u32 hbp_resource_word(unsigned int arch, unsigned int max_wp_len, unsigned int nwrp, unsigned int nbrp)
{
    return (arch & 0xff) << 24 | (max_wp_len & 0xff) << 16 | (nwrp & 0xff) << 8 | (nbrp & 0xff);
}

bool hbp_decode_reg(long num, unsigned int nbrp, unsigned int nwrp, hbp_reg *out)
{
    if (!num)
        return false;
    // The magnitude without overflow for the most negative number.
    unsigned long n = num > 0 ? (unsigned long)num : 0ul - (unsigned long)num;
    unsigned long slot = (n - 1) >> 1;
    bool watch = num < 0;
    if (slot >= (watch ? nwrp : nbrp))
        return false;
    out->watch = watch;
    out->is_ctrl = !(n & 1);
    out->slot = (int)slot;
    return true;
}

namespace {

// A non-empty run of ones.
bool contiguous(u32 bas)
{
    if (!bas)
        return false;
    while (!(bas & 1))
        bas >>= 1;
    return !(bas & (bas + 1));
}

} // namespace

int hbp_encode(bool watch, u32 addr, u32 ctrl, unsigned int max_wp_len, hbp_hw *out)
{
    out->value = 0;
    out->ctrl = 0;
    if (!(ctrl & HBP_CTRL_ENABLE))
        return 0;
    if (ctrl & ~HBP_CTRL_KNOWN)
        return -EINVAL;
    u32 priv = (ctrl >> HBP_CTRL_PRIV_SHIFT) & 3;
    if (!(priv & HBP_CTRL_PRIV_USER))
        return -EINVAL;
    u32 type = (ctrl & HBP_CTRL_TYPE_MASK) >> HBP_CTRL_TYPE_SHIFT;
    if (watch ? type == 0 : type != 0)
        return -EINVAL;
    u32 len = (ctrl & HBP_CTRL_LEN_MASK) >> HBP_CTRL_LEN_SHIFT;
    if (!contiguous(len))
        return -EINVAL;
    // The bytes from the word holding the address; a watchpoint of more
    // bytes than the word has left takes the doubleword when the unit
    // watches eight.
    u32 value = addr & ~3u;
    u32 bas = len << (addr & 3);
    if (bas > 0xf) {
        if (!watch || max_wp_len < 8)
            return -EINVAL;
        value = addr & ~7u;
        bas = len << (addr & 7);
        if (bas > 0xff)
            return -EINVAL;
    }
    // An instruction is a halfword at either half of the word or the word.
    if (!watch && bas != 0x3 && bas != 0xc && bas != 0xf)
        return -EINVAL;
    out->value = value;
    out->ctrl = HBP_CTRL_ENABLE | HBP_CTRL_PRIV_USER << HBP_CTRL_PRIV_SHIFT | type << HBP_CTRL_TYPE_SHIFT |
                bas << HBP_CTRL_LEN_SHIFT;
    return 0;
}

bool hbp_covers(const hbp_hw *hw, u32 addr)
{
    if (!(hw->ctrl & HBP_CTRL_ENABLE) || addr < hw->value)
        return false;
    u32 bas = (hw->ctrl & HBP_CTRL_LEN_MASK) >> HBP_CTRL_LEN_SHIFT;
    u32 off = addr - hw->value;
    return off < 8 && ((bas >> off) & 1);
}
