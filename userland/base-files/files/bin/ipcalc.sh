#!/usr/bin/awk -f
# IPv4 network figures and a DHCP range:
#   ipcalc.sh <ip>/<prefix> [<start> <count>]
#   ipcalc.sh <ip> <netmask or prefix> [<start> <count>]

function ip2int(s,    p, n) {
	n = split(s, p, ".")
	if (n == 1)
		return s + 0
	return ((p[1] * 256 + p[2]) * 256 + p[3]) * 256 + p[4]
}

function int2ip(v) {
	return sprintf("%d.%d.%d.%d", int(v / 16777216) % 256, int(v / 65536) % 256, int(v / 256) % 256, v % 256)
}

function bits2mask(b,    size, i) {
	size = 1
	for (i = b; i < 32; i++)
		size *= 2
	return 4294967296 - size
}

function mask2bits(m,    b) {
	b = 0
	while (m >= 2147483648) {
		b++
		m = (m - 2147483648) * 2
	}
	return b
}

BEGIN {
	slash = index(ARGV[1], "/")
	if (slash) {
		ip = ip2int(substr(ARGV[1], 1, slash - 1))
		prefix = substr(ARGV[1], slash + 1) + 0
		netmask = bits2mask(prefix)
		a = 2
	} else {
		ip = ip2int(ARGV[1])
		if (index(ARGV[2], ".")) {
			netmask = ip2int(ARGV[2])
			prefix = mask2bits(netmask)
		} else {
			prefix = ARGV[2] + 0
			netmask = bits2mask(prefix)
		}
		a = 3
	}
	hostmask = 4294967295 - netmask
	network = ip - ip % (hostmask + 1)
	broadcast = network + hostmask

	print "IP=" int2ip(ip)
	print "NETMASK=" int2ip(netmask)
	print "BROADCAST=" int2ip(broadcast)
	print "NETWORK=" int2ip(network)
	print "PREFIX=" prefix

	if (ARGC > a + 1) {
		start = network + ip2int(ARGV[a]) % (hostmask + 1)
		if (start < network + 1)
			start = network + 1
		if (start == ip)
			start++
		end = start + ARGV[a + 1]
		if (end > broadcast - 1)
			end = broadcast - 1
		if (end == ip)
			end--
		if (start > end) {
			print "network (" int2ip(network) "/" prefix ") too small" > "/dev/stderr"
			exit 1
		}
		if (ip > start && ip < end)
			print "warning: ipaddr inside range - this might not be supported in future releases of Quenday" > "/dev/stderr"
		print "START=" int2ip(start)
		print "END=" int2ip(end)
	}
	exit 0
}
