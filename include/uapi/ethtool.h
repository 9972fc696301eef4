/* ethtool as user space sees it: the device ioctl's 32-bit commands and
 * records, and the generic-netlink family "ethtool" (messages, attributes,
 * string sets). Plain C so that user-space code can include it. */
#pragma once

#include <stdint.h>

/* The device ioctl that carries the commands. */
#define SIOCETHTOOL 0x8946

/* Commands of the ioctl (the first 32 bits of the user buffer). */
#define ETHTOOL_GSET 0x00000001
/* These numbers are the binary interface to user programs, so a new command takes a new number and
   an existing one keeps its value. */
#define ETHTOOL_SSET 0x00000002
#define ETHTOOL_GDRVINFO 0x00000003
#define ETHTOOL_GREGS 0x00000004
#define ETHTOOL_GWOL 0x00000005
#define ETHTOOL_SWOL 0x00000006
#define ETHTOOL_GMSGLVL 0x00000007
#define ETHTOOL_SMSGLVL 0x00000008
#define ETHTOOL_NWAY_RST 0x00000009
#define ETHTOOL_GLINK 0x0000000a
#define ETHTOOL_GEEPROM 0x0000000b
#define ETHTOOL_SEEPROM 0x0000000c
/* Numbering jumps from 0x0c to 0x0e here. The gap has to stay, because closing it would shift each
   later command by one. */
#define ETHTOOL_GCOALESCE 0x0000000e
#define ETHTOOL_SCOALESCE 0x0000000f
#define ETHTOOL_GRINGPARAM 0x00000010
#define ETHTOOL_SRINGPARAM 0x00000011
#define ETHTOOL_GPAUSEPARAM 0x00000012
#define ETHTOOL_SPAUSEPARAM 0x00000013
#define ETHTOOL_GRXCSUM 0x00000014
#define ETHTOOL_SRXCSUM 0x00000015
#define ETHTOOL_GTXCSUM 0x00000016
#define ETHTOOL_STXCSUM 0x00000017
#define ETHTOOL_GSG 0x00000018
#define ETHTOOL_SSG 0x00000019
#define ETHTOOL_TEST 0x0000001a
#define ETHTOOL_GSTRINGS 0x0000001b
#define ETHTOOL_PHYS_ID 0x0000001c
#define ETHTOOL_GSTATS 0x0000001d
#define ETHTOOL_GTSO 0x0000001e
#define ETHTOOL_STSO 0x0000001f
#define ETHTOOL_GPERMADDR 0x00000020
#define ETHTOOL_GUFO 0x00000021
#define ETHTOOL_SUFO 0x00000022
#define ETHTOOL_GGSO 0x00000023
#define ETHTOOL_SGSO 0x00000024
#define ETHTOOL_GFLAGS 0x00000025
#define ETHTOOL_SFLAGS 0x00000026
#define ETHTOOL_GPFLAGS 0x00000027
#define ETHTOOL_SPFLAGS 0x00000028
#define ETHTOOL_GRXFH 0x00000029
#define ETHTOOL_SRXFH 0x0000002a
#define ETHTOOL_GGRO 0x0000002b
#define ETHTOOL_SGRO 0x0000002c
#define ETHTOOL_GRXRINGS 0x0000002d
#define ETHTOOL_GRXCLSRLCNT 0x0000002e
#define ETHTOOL_GRXCLSRULE 0x0000002f
#define ETHTOOL_GRXCLSRLALL 0x00000030
#define ETHTOOL_SRXCLSRLDEL 0x00000031
#define ETHTOOL_SRXCLSRLINS 0x00000032
#define ETHTOOL_FLASHDEV 0x00000033
#define ETHTOOL_RESET 0x00000034
#define ETHTOOL_SRXNTUPLE 0x00000035
#define ETHTOOL_GRXNTUPLE 0x00000036
#define ETHTOOL_GSSET_INFO 0x00000037
#define ETHTOOL_GRXFHINDIR 0x00000038
#define ETHTOOL_SRXFHINDIR 0x00000039
#define ETHTOOL_GFEATURES 0x0000003a
#define ETHTOOL_SFEATURES 0x0000003b
#define ETHTOOL_GCHANNELS 0x0000003c
#define ETHTOOL_SCHANNELS 0x0000003d
#define ETHTOOL_SET_DUMP 0x0000003e
#define ETHTOOL_GET_DUMP_FLAG 0x0000003f
#define ETHTOOL_GET_DUMP_DATA 0x00000040
#define ETHTOOL_GET_TS_INFO 0x00000041
#define ETHTOOL_GMODULEINFO 0x00000042
#define ETHTOOL_GMODULEEEPROM 0x00000043
#define ETHTOOL_GEEE 0x00000044
#define ETHTOOL_SEEE 0x00000045
#define ETHTOOL_GRSSH 0x00000046
#define ETHTOOL_SRSSH 0x00000047
#define ETHTOOL_GTUNABLE 0x00000048
#define ETHTOOL_STUNABLE 0x00000049
#define ETHTOOL_GPHYSTATS 0x0000004a
#define ETHTOOL_PERQUEUE 0x0000004b
#define ETHTOOL_GLINKSETTINGS 0x0000004c
#define ETHTOOL_SLINKSETTINGS 0x0000004d
#define ETHTOOL_PHY_GTUNABLE 0x0000004e
#define ETHTOOL_PHY_STUNABLE 0x0000004f
#define ETHTOOL_GFECPARAM 0x00000050
#define ETHTOOL_SFECPARAM 0x00000051

/* These lengths fix where the fields of the records below lie, so changing one moves everything
   after it and breaks programs already built. */
#define ETHTOOL_FWVERS_LEN 32
#define ETHTOOL_BUSINFO_LEN 32
#define ETHTOOL_EROMVERS_LEN 32
#define ETH_GSTRING_LEN 32

/* ETHTOOL_GDRVINFO. */
struct ethtool_drvinfo {
    /* Like the other command records here, this one starts with the command word, so a handler can
       read 32 bits first and then choose the record's layout. */
    uint32_t cmd;
    char driver[32];
    char version[32];
    char fw_version[ETHTOOL_FWVERS_LEN];
    char bus_info[ETHTOOL_BUSINFO_LEN];
    char erom_version[ETHTOOL_EROMVERS_LEN];
    /* Holds the place between the strings and the counters: 4 + 5 * 32 = 164 bytes come before it,
       and these 12 put n_priv_flags at offset 176. Five 32-bit words then end the record at 196. */
    char reserved2[12];
    uint32_t n_priv_flags;
    uint32_t n_stats;
    uint32_t testinfo_len;
    uint32_t eedump_len;
    uint32_t regdump_len;
};

/* A command with one 32-bit value (link, message level, offload flags). */
struct ethtool_value {
    uint32_t cmd;
    /* Its meaning depends on cmd: a get command has it filled in, a set command supplies it. */
    uint32_t data;
};

/* String sets. */
enum ethtool_stringset {
    /* The position in this list is the set's number in both the ioctl and netlink, so new sets go
       just before ETH_SS_COUNT, which then stays one past the last number (21 now). */
    ETH_SS_TEST = 0,
    ETH_SS_STATS,
    ETH_SS_PRIV_FLAGS,
    ETH_SS_NTUPLE_FILTERS,
    ETH_SS_FEATURES,
    ETH_SS_RSS_HASH_FUNCS,
    ETH_SS_TUNABLES,
    ETH_SS_PHY_STATS,
    ETH_SS_PHY_TUNABLES,
    ETH_SS_LINK_MODES,
    ETH_SS_MSG_CLASSES,
    ETH_SS_WOL_MODES,
    ETH_SS_SOF_TIMESTAMPING,
    ETH_SS_TS_TX_TYPES,
    ETH_SS_TS_RX_FILTERS,
    ETH_SS_UDP_TUNNEL_TYPES,
    ETH_SS_STATS_STD,
    ETH_SS_STATS_ETH_PHY,
    ETH_SS_STATS_ETH_MAC,
    ETH_SS_STATS_ETH_CTRL,
    ETH_SS_STATS_RMON,
    ETH_SS_COUNT
};

/* A 12-byte header followed by len strings of ETH_GSTRING_LEN bytes each. Since sizeof leaves out
   data, the caller adds that room itself: 3 strings need 12 + 3 * 32 = 108 bytes. */
struct ethtool_gstrings {
    uint32_t cmd;
    uint32_t string_set;
    uint32_t len;
    uint8_t data[];
};

/* Bit n of sset_mask stands for string set n, and data holds one count for each bit left set on
   return, in ascending bit order with no gaps. With mask 0x12 (ETH_SS_STATS and ETH_SS_FEATURES),
   data[0] is the count for set 1 and data[1] the one for set 4. */
struct ethtool_sset_info {
    uint32_t cmd;
    /* Puts the 64-bit mask at offset 8 explicitly, so the layout does not depend on padding that
       the compiler would add. */
    uint32_t reserved;
    uint64_t sset_mask;
    uint32_t data[];
};

/* ETHTOOL_GFEATURES / ETHTOOL_SFEATURES: 32 feature bits per block. */
struct ethtool_get_features_block {
    /* The same bit position means the same feature in all four words. Feature n is bit n % 32 of
       block n / 32, so feature 37 is bit 5 of block 1. */
    uint32_t available;
    uint32_t requested;
    uint32_t active;
    uint32_t never_changed;
};
/* size counts blocks, not bytes. 40 features need 2 blocks, which makes 8 + 2 * 16 = 40 bytes with
   the header. */
struct ethtool_gfeatures {
    uint32_t cmd;
    uint32_t size;
    struct ethtool_get_features_block features[];
};
/* Only bits set in valid are to be changed, to the state given by the same bit of requested. This
   lets a caller switch one feature without knowing the state of the others. */
struct ethtool_set_features_block {
    uint32_t valid;
    uint32_t requested;
};
struct ethtool_sfeatures {
    uint32_t cmd;
    uint32_t size;
    struct ethtool_set_features_block features[];
};
/* Positive results of ETHTOOL_SFEATURES. */
#define ETHTOOL_F_UNSUPPORTED (1 << 0)
/* The result values are separate bits, so one result can combine several of them; test them with a
   mask, not for equality. */
#define ETHTOOL_F_WISH (1 << 1)
#define ETHTOOL_F_COMPAT (1 << 2)

/* ETHTOOL_GPERMADDR. */
struct ethtool_perm_addr {
    uint32_t cmd;
    /* Going in, the room in data; coming back, the length of the address stored there, which is 6
       for Ethernet. */
    uint32_t size;
    uint8_t data[];
};

/* ETHTOOL_GLINKSETTINGS: the header, then three masks of
 * link_mode_masks_nwords 32-bit words (supported, advertising, peer). */
struct ethtool_link_settings {
    uint32_t cmd;
    uint32_t speed;
    uint8_t duplex;
    uint8_t port;
    uint8_t phy_address;
    uint8_t autoneg;
    uint8_t mdio_support;
    uint8_t eth_tp_mdix;
    uint8_t eth_tp_mdix_ctrl;
    /* Signed because the size is negotiated. A caller first passes 0 and gets the needed count
       back negated, then repeats the call with the positive count. An answer of -3 means 3 words
       per mask, so the second buffer takes 48 + 3 * 3 * 4 = 84 bytes. */
    int8_t link_mode_masks_nwords;
    uint8_t transceiver;
    uint8_t master_slave_cfg;
    uint8_t master_slave_state;
    uint8_t rate_matching;
    /* Fills the header up to 48 bytes, the offset at which the masks begin. Taking a field out of
       this space must leave that total unchanged. */
    uint32_t reserved[7];
    /* link_mode_masks: 3 * link_mode_masks_nwords 32-bit words follow */
};

/* ETHTOOL_GSET (the old form of link settings). */
struct ethtool_cmd {
    uint32_t cmd;
    /* One 32-bit word can name only link modes 0 to 31; higher ones need the variable-length masks
       of ethtool_link_settings. */
    uint32_t supported;
    uint32_t advertising;
    /* The low half of the speed in Mb/s, with the high half in speed_hi. 100000 is 0x186A0, stored
       as 0x86A0 here and 1 there, so reading this field alone would give 34464. */
    uint16_t speed;
    uint8_t duplex;
    uint8_t port;
    uint8_t phy_address;
    uint8_t transceiver;
    uint8_t autoneg;
    uint8_t mdio_support;
    uint32_t maxtxpkt;
    uint32_t maxrxpkt;
    uint16_t speed_hi;
    uint8_t eth_tp_mdix;
    uint8_t eth_tp_mdix_ctrl;
    uint32_t lp_advertising;
    uint32_t reserved[2];
};

/* Stored in a 32-bit speed this becomes 0xffffffff, and in the old record 0xffff in both halves.
   Join the halves before comparing: a uint16_t holding 0xffff promotes to 65535, which is not
   equal to -1. */
#define SPEED_UNKNOWN -1
#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01
#define DUPLEX_UNKNOWN 0xff
#define PORT_TP 0x00
#define PORT_OTHER 0xff
#define PORT_NONE 0xef
#define XCVR_INTERNAL 0x00
#define AUTONEG_DISABLE 0x00
#define AUTONEG_ENABLE 0x01
#define ETH_TP_MDI_INVALID 0x00

/* The old offload flags of ETHTOOL_GFLAGS. */
#define ETH_FLAG_TXVLAN (1 << 7)
/* The flags keep scattered bit positions, so the gaps between them do not mark free bits to number
   through. */
#define ETH_FLAG_RXVLAN (1 << 8)
#define ETH_FLAG_LRO (1 << 15)
#define ETH_FLAG_NTUPLE (1 << 27)
#define ETH_FLAG_RXHASH (1 << 28)

/* ---- The generic-netlink family ---- */
#define ETHTOOL_GENL_NAME "ethtool"
#define ETHTOOL_GENL_VERSION 1
/* User space looks the multicast group up by this name to learn its number, which is assigned at
   run time, and then joins it to receive the notifications. */
#define ETHTOOL_MCGRP_MONITOR_NAME "monitor"

/* Requests (user to kernel); replies and notifications carry the
 * message number of their kind. */
enum {
    ETHTOOL_MSG_USER_NONE,
    ETHTOOL_MSG_STRSET_GET,
    ETHTOOL_MSG_LINKINFO_GET,
    ETHTOOL_MSG_LINKINFO_SET,
    ETHTOOL_MSG_LINKMODES_GET,
    ETHTOOL_MSG_LINKMODES_SET,
    ETHTOOL_MSG_LINKSTATE_GET,
    ETHTOOL_MSG_DEBUG_GET,
    ETHTOOL_MSG_DEBUG_SET,
    ETHTOOL_MSG_WOL_GET,
    ETHTOOL_MSG_WOL_SET,
    ETHTOOL_MSG_FEATURES_GET,
    ETHTOOL_MSG_FEATURES_SET,
    ETHTOOL_MSG_PRIVFLAGS_GET,
    ETHTOOL_MSG_PRIVFLAGS_SET,
    ETHTOOL_MSG_RINGS_GET,
    ETHTOOL_MSG_RINGS_SET,
    ETHTOOL_MSG_CHANNELS_GET,
    ETHTOOL_MSG_CHANNELS_SET,
    ETHTOOL_MSG_COALESCE_GET,
    ETHTOOL_MSG_COALESCE_SET,
    ETHTOOL_MSG_PAUSE_GET,
    ETHTOOL_MSG_PAUSE_SET,
    ETHTOOL_MSG_EEE_GET,
    ETHTOOL_MSG_EEE_SET,
    ETHTOOL_MSG_TSINFO_GET,
    ETHTOOL_MSG_CABLE_TEST_ACT,
    ETHTOOL_MSG_CABLE_TEST_TDR_ACT,
    ETHTOOL_MSG_TUNNEL_INFO_GET,
    ETHTOOL_MSG_FEC_GET,
    ETHTOOL_MSG_FEC_SET,
    ETHTOOL_MSG_MODULE_EEPROM_GET,
    ETHTOOL_MSG_STATS_GET,
    ETHTOOL_MSG_PHC_VCLOCKS_GET,
    /* An alias of the last request (33), so a table indexed by request number needs
       ETHTOOL_MSG_USER_MAX + 1 entries. It has to be moved when a request is added after the
       present last one. */
    ETHTOOL_MSG_USER_MAX = ETHTOOL_MSG_PHC_VCLOCKS_GET,
};

/* Kernel to user. */
enum {
    /* Numbered apart from the requests, so the direction decides what a number means: 17 is
       ETHTOOL_MSG_CHANNELS_GET from user space but ETHTOOL_MSG_RINGS_NTF from the kernel. */
    ETHTOOL_MSG_KERNEL_NONE,
    ETHTOOL_MSG_STRSET_GET_REPLY,
    ETHTOOL_MSG_LINKINFO_GET_REPLY,
    ETHTOOL_MSG_LINKINFO_NTF,
    ETHTOOL_MSG_LINKMODES_GET_REPLY,
    ETHTOOL_MSG_LINKMODES_NTF,
    ETHTOOL_MSG_LINKSTATE_GET_REPLY,
    ETHTOOL_MSG_DEBUG_GET_REPLY,
    ETHTOOL_MSG_DEBUG_NTF,
    ETHTOOL_MSG_WOL_GET_REPLY,
    ETHTOOL_MSG_WOL_NTF,
    ETHTOOL_MSG_FEATURES_GET_REPLY,
    /* The features set has a reply of its own here, and this entry is where the numbering parts
       from the requests: from 13 on, equal numbers name different messages. */
    ETHTOOL_MSG_FEATURES_SET_REPLY,
    ETHTOOL_MSG_FEATURES_NTF,
    ETHTOOL_MSG_PRIVFLAGS_GET_REPLY,
    ETHTOOL_MSG_PRIVFLAGS_NTF,
    ETHTOOL_MSG_RINGS_GET_REPLY,
    ETHTOOL_MSG_RINGS_NTF,
    ETHTOOL_MSG_CHANNELS_GET_REPLY,
    ETHTOOL_MSG_CHANNELS_NTF,
};

/* The request/reply header (nested attribute 1 of every message). */
enum {
    ETHTOOL_A_HEADER_UNSPEC,
    ETHTOOL_A_HEADER_DEV_INDEX,
    ETHTOOL_A_HEADER_DEV_NAME,
    ETHTOOL_A_HEADER_FLAGS,
};
/* The highest attribute number, written by hand. A table indexed by attribute needs one entry
   more, and the value must follow when the enum above grows. The other _MAX values work the same
   way. */
#define ETHTOOL_A_HEADER_MAX 3
#define ETHTOOL_FLAG_COMPACT_BITSETS (1 << 0)
#define ETHTOOL_FLAG_OMIT_REPLY (1 << 1)
#define ETHTOOL_FLAG_STATS (1 << 2)
/* Evaluates to 7. A new flag has to be added here too, or a check against this mask will treat it
   as unknown. */
#define ETHTOOL_FLAG_ALL (ETHTOOL_FLAG_COMPACT_BITSETS | ETHTOOL_FLAG_OMIT_REPLY | ETHTOOL_FLAG_STATS)

/* Bit sets. */
enum {
    ETHTOOL_A_BITSET_BIT_UNSPEC,
    ETHTOOL_A_BITSET_BIT_INDEX,
    ETHTOOL_A_BITSET_BIT_NAME,
    /* A flag attribute: its presence means the bit is set, its absence that it is clear. */
    ETHTOOL_A_BITSET_BIT_VALUE,
};
#define ETHTOOL_A_BITSET_BIT_MAX 3
enum {
    ETHTOOL_A_BITSET_BITS_UNSPEC,
    ETHTOOL_A_BITSET_BITS_BIT,
};
/* A set travels in one of two forms: a nested list of single bits in BITS, or packed 32-bit words
   in VALUE and MASK. SIZE counts bits, so a packed set of 40 bits takes two words, 8 bytes, for
   each of the two. */
enum {
    ETHTOOL_A_BITSET_UNSPEC,
    /* Says that the set is a plain list without a mask, so bits that are not mentioned count as
       clear instead of unchanged. */
    ETHTOOL_A_BITSET_NOMASK,
    ETHTOOL_A_BITSET_SIZE,
    ETHTOOL_A_BITSET_BITS,
    ETHTOOL_A_BITSET_VALUE,
    ETHTOOL_A_BITSET_MASK,
};
#define ETHTOOL_A_BITSET_MAX 5

/* String sets. */
enum {
    ETHTOOL_A_STRING_UNSPEC,
    ETHTOOL_A_STRING_INDEX,
    ETHTOOL_A_STRING_VALUE,
};
enum {
    ETHTOOL_A_STRINGS_UNSPEC,
    ETHTOOL_A_STRINGS_STRING,
};
enum {
    ETHTOOL_A_STRINGSET_UNSPEC,
    ETHTOOL_A_STRINGSET_ID,
    ETHTOOL_A_STRINGSET_COUNT,
    ETHTOOL_A_STRINGSET_STRINGS,
};
#define ETHTOOL_A_STRINGSET_MAX 3
enum {
    ETHTOOL_A_STRINGSETS_UNSPEC,
    ETHTOOL_A_STRINGSETS_STRINGSET,
};
/* The outermost of five levels: STRINGSETS holds STRINGSET entries, each with an id, a count and a
   STRINGS nest of STRING entries that pair an index with a text. */
enum {
    ETHTOOL_A_STRSET_UNSPEC,
    ETHTOOL_A_STRSET_HEADER,
    ETHTOOL_A_STRSET_STRINGSETS,
    /* A flag that asks for the set sizes without the strings themselves. */
    ETHTOOL_A_STRSET_COUNTS_ONLY,
};
#define ETHTOOL_A_STRSET_MAX 3

/* Link information. */
enum {
    ETHTOOL_A_LINKINFO_UNSPEC,
    ETHTOOL_A_LINKINFO_HEADER,
    ETHTOOL_A_LINKINFO_PORT,
    ETHTOOL_A_LINKINFO_PHYADDR,
    ETHTOOL_A_LINKINFO_TP_MDIX,
    ETHTOOL_A_LINKINFO_TP_MDIX_CTRL,
    ETHTOOL_A_LINKINFO_TRANSCEIVER,
};
#define ETHTOOL_A_LINKINFO_MAX 6

/* Link modes. */
enum {
    ETHTOOL_A_LINKMODES_UNSPEC,
    ETHTOOL_A_LINKMODES_HEADER,
    ETHTOOL_A_LINKMODES_AUTONEG,
    /* A bit set whose mask gives the supported modes and whose value gives the advertised ones, so
       one attribute covers two masks of the ioctl record. */
    ETHTOOL_A_LINKMODES_OURS,
    ETHTOOL_A_LINKMODES_PEER,
    ETHTOOL_A_LINKMODES_SPEED,
    ETHTOOL_A_LINKMODES_DUPLEX,
    ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG,
    ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE,
    ETHTOOL_A_LINKMODES_LANES,
    ETHTOOL_A_LINKMODES_RATE_MATCHING,
};
#define ETHTOOL_A_LINKMODES_MAX 10

/* Link state. */
enum {
    ETHTOOL_A_LINKSTATE_UNSPEC,
    ETHTOOL_A_LINKSTATE_HEADER,
    ETHTOOL_A_LINKSTATE_LINK,
    ETHTOOL_A_LINKSTATE_SQI,
    ETHTOOL_A_LINKSTATE_SQI_MAX,
    ETHTOOL_A_LINKSTATE_EXT_STATE,
    ETHTOOL_A_LINKSTATE_EXT_SUBSTATE,
    ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT,
};
#define ETHTOOL_A_LINKSTATE_MAX 7

/* Message level. */
enum {
    ETHTOOL_A_DEBUG_UNSPEC,
    ETHTOOL_A_DEBUG_HEADER,
    ETHTOOL_A_DEBUG_MSGMASK,
};
#define ETHTOOL_A_DEBUG_MAX 2

/* Features. */
enum {
    ETHTOOL_A_FEATURES_UNSPEC,
    ETHTOOL_A_FEATURES_HEADER,
    /* The four sets from here on match available, requested, active and never_changed of
       ethtool_get_features_block, in that order. */
    ETHTOOL_A_FEATURES_HW,
    ETHTOOL_A_FEATURES_WANTED,
    ETHTOOL_A_FEATURES_ACTIVE,
    ETHTOOL_A_FEATURES_NOCHANGE,
};
#define ETHTOOL_A_FEATURES_MAX 5

/* Ring sizes. */
enum {
    /* From RX_MAX on, the attributes run in the order of the fields of ethtool_ringparam:
       attribute n matches the field at byte offset (n - 1) * 4, so TX (9) matches tx_pending at
       32. */
    ETHTOOL_A_RINGS_UNSPEC,
    ETHTOOL_A_RINGS_HEADER,
    ETHTOOL_A_RINGS_RX_MAX,
    ETHTOOL_A_RINGS_RX_MINI_MAX,
    ETHTOOL_A_RINGS_RX_JUMBO_MAX,
    ETHTOOL_A_RINGS_TX_MAX,
    ETHTOOL_A_RINGS_RX,
    ETHTOOL_A_RINGS_RX_MINI,
    ETHTOOL_A_RINGS_RX_JUMBO,
    ETHTOOL_A_RINGS_TX,
};

/* Channels. */
enum {
    /* The same correspondence holds with ethtool_channels, where RX_COUNT (6) matches rx_count at
       offset 20. */
    ETHTOOL_A_CHANNELS_UNSPEC,
    ETHTOOL_A_CHANNELS_HEADER,
    ETHTOOL_A_CHANNELS_RX_MAX,
    ETHTOOL_A_CHANNELS_TX_MAX,
    ETHTOOL_A_CHANNELS_OTHER_MAX,
    ETHTOOL_A_CHANNELS_COMBINED_MAX,
    ETHTOOL_A_CHANNELS_RX_COUNT,
    ETHTOOL_A_CHANNELS_TX_COUNT,
    ETHTOOL_A_CHANNELS_OTHER_COUNT,
    ETHTOOL_A_CHANNELS_COMBINED_COUNT,
};

/* ETHTOOL_GRINGPARAM. */
struct ethtool_ringparam {
    uint32_t cmd;
    uint32_t rx_max_pending;
    uint32_t rx_mini_max_pending;
    uint32_t rx_jumbo_max_pending;
    uint32_t tx_max_pending;
    uint32_t rx_pending;
    uint32_t rx_mini_pending;
    uint32_t rx_jumbo_pending;
    uint32_t tx_pending;
};

/* ETHTOOL_GCHANNELS. */
struct ethtool_channels {
    uint32_t cmd;
    uint32_t max_rx;
    uint32_t max_tx;
    uint32_t max_other;
    uint32_t max_combined;
    uint32_t rx_count;
    uint32_t tx_count;
    uint32_t other_count;
    uint32_t combined_count;
};

#ifdef __cplusplus
/* The checks sit in the C++ branch because plain C before C23 has no static_assert without
   <assert.h>. A failure means that the layout shared with user programs has changed. */
static_assert(sizeof(struct ethtool_ringparam) == 36, "ring parameters are 36 bytes");
static_assert(sizeof(struct ethtool_channels) == 36, "channels are 36 bytes");
static_assert(sizeof(struct ethtool_drvinfo) == 196, "driver information is 196 bytes");
static_assert(sizeof(struct ethtool_link_settings) == 48, "link settings header is 48 bytes");
static_assert(sizeof(struct ethtool_cmd) == 44, "old link settings are 44 bytes");
/* The flexible array adds nothing to sizeof, so this also fixes where the counts start. */
static_assert(sizeof(struct ethtool_sset_info) == 16, "string-set information header is 16 bytes");
#endif
