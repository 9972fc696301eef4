'use strict';
'require ui';
'require rpc';
'require vek';
'require form';
'require network';
'require tools.widgets as widgets';

/* DNS and DHCP server: the dnsmasq options by tab, static leases, boot
 * entries, domains, SRV/MX/CNAME records, relays, DNS ipsets and the active
 * lease tables. */

var callHostHints = rpc.declare({
	object: 'velmor-rpc',
	method: 'getHostHints',
	expect: { '': {} }
});

var callDUIDHints = rpc.declare({
	object: 'velmor-rpc',
	method: 'getDUIDHints',
	expect: { '': {} }
});

var callDHCPLeases = rpc.declare({
	object: 'velmor-rpc',
	method: 'getDHCPLeases',
	expect: { '': {} }
});

/* Option tables: [tab, class, name, title, description, datatype,
 * placeholder]. */
var OPTIONS = [
	[ 'general', form.Flag, 'domainneeded', _('Domain required'), _('Never forward DNS queries which lack dots or domain parts.') ],
	[ 'general', form.Flag, 'authoritative', _('Authoritative'), _('This is the only DHCP server in the local network.') ],
	[ 'general', form.Value, 'local', _('Local server'), _('Never forward matching domains and subdomains, resolve from DHCP or hosts files only.'), null, '/lan/' ],
	[ 'general', form.Value, 'domain', _('Local domain'), _('Local domain suffix appended to DHCP names and hosts file entries.'), null, 'lan' ],
	[ 'general', form.Flag, 'expandhosts', _('Expand hosts'), _('Add local domain suffix to names served from hosts files.') ],
	[ 'general', form.DynamicList, 'address', _('Addresses'), _('Resolve specified FQDNs to an IP, e.g. "/example.com/1.2.3.4".'), null, '/router.local/192.168.0.1' ],
	[ 'devices', form.DynamicList, 'interface', _('Listen interfaces'), _('Listen only on the specified interfaces, and loopback if not excluded explicitly.'), null, 'lan' ],
	[ 'devices', form.DynamicList, 'listen_address', _('Listen addresses'), _('Listen only on the specified addresses.'), 'ipaddr', '192.168.1.1' ],
	[ 'devices', form.DynamicList, 'notinterface', _('Exclude interfaces'), _('Do not listen on the specified interfaces.'), null, 'loopback' ],
	[ 'devices', form.Flag, 'nonwildcard', _('Strict binding'), _('Bind only to configured interface addresses, instead of the wildcard address.') ],
	[ 'filteropts', form.Flag, 'rebind_protection', _('Rebind protection'), _('Discard upstream responses containing private addresses.') ],
	[ 'filteropts', form.Flag, 'rebind_localhost', _('Allow localhost'), _('Exempt the loopback range from rebind protection.') ],
	[ 'filteropts', form.DynamicList, 'rebind_domain', _('Domain whitelist'), _('List of domains to allow responses with private addresses for.'), null, 'ihost.example' ],
	[ 'filteropts', form.Flag, 'localservice', _('Local service only'), _('Accept DNS queries only from hosts whose address is on a local subnet.') ],
	[ 'filteropts', form.Flag, 'boguspriv', _('Filter private'), _('Do not forward reverse lookups for local networks.') ],
	[ 'filteropts', form.Flag, 'filterwin2k', _('Filter SRV/SOA service discovery'), _('Filters SRV/SOA service discovery, to avoid triggering dial-on-demand links.') ],
	[ 'filteropts', form.Flag, 'filter_aaaa', _('Filter IPv6 AAAA records'), _('Remove IPv6 addresses from the results and only return IPv4 addresses.') ],
	[ 'filteropts', form.Flag, 'filter_a', _('Filter IPv4 A records'), _('Remove IPv4 addresses from the results and only return IPv6 addresses.') ],
	[ 'filteropts', form.DynamicList, 'bogusnxdomain', _('IPs to override with NXDOMAIN'), _('List of IP addresses to convert into NXDOMAIN responses.'), 'ipaddr', '64.94.110.11' ],
	[ 'forward', form.DynamicList, 'server', _('DNS Forwards'), _('Forward specific domain queries to specific upstream servers.'), null, '/example.org/10.1.2.3' ],
	[ 'forward', form.Flag, 'noresolv', _('Ignore resolv file') ],
	[ 'forward', form.Value, 'resolvfile', _('Resolv file'), _('File with upstream resolvers.'), 'file', '/tmp/resolv.conf.d/resolv.conf.auto' ],
	[ 'forward', form.Flag, 'strictorder', _('Strict order'), _('Query upstream resolvers in the order they appear in the resolv file.') ],
	[ 'forward', form.Flag, 'allservers', _('All servers'), _('Query all available upstream resolvers.') ],
	[ 'limits', form.Value, 'port', _('DNS server port'), _('Listening port for inbound DNS queries.'), 'port', '53' ],
	[ 'limits', form.Value, 'dnsforwardmax', _('Max. concurrent queries'), _('Maximum allowed number of concurrent DNS queries.'), 'uinteger', '150' ],
	[ 'limits', form.Value, 'ednspacket_max', _('Max. EDNS0 packet size'), _('Maximum allowed size of EDNS0 UDP packets.'), 'uinteger', '1280' ],
	[ 'limits', form.Value, 'cachesize', _('Size of DNS query cache'), _('Number of cached DNS entries, 10000 is maximum, 0 is no caching.'), 'range(0,10000)', '1000' ],
	[ 'limits', form.Value, 'dhcpleasemax', _('Max. DHCP leases'), _('Maximum allowed number of active DHCP leases.'), 'uinteger', _('unlimited') ],
	[ 'limits', form.Value, 'min_cache_ttl', _('Min cache TTL'), _('Extend short TTL values to the seconds value given when caching them.'), 'uinteger', '60' ],
	[ 'limits', form.Value, 'max_cache_ttl', _('Max cache TTL'), _('Set a maximum seconds TTL value for entries in the cache.'), 'uinteger', '3600' ],
	[ 'logging', form.Flag, 'logqueries', _('Log queries'), _('Write received DNS queries to syslog.') ],
	[ 'logging', form.Value, 'logfacility', _('Log facility'), _('Set log class/facility for syslog entries.'), null, 'DAEMON' ],
	[ 'logging', form.Flag, 'quietdhcp', _('Suppress logging'), _('Suppress logging of the routine operation for the DHCP protocol.') ],
	[ 'files', form.Flag, 'readethers', _('Use "/etc/ethers"'), _('Read "/etc/ethers" to configure the DHCP server.') ],
	[ 'files', form.Value, 'leasefile', _('Lease file'), _('File to store DHCP lease information.'), 'file', '/tmp/dhcp.leases' ],
	[ 'files', form.Flag, 'nohosts', _('Ignore "/etc/hosts"') ],
	[ 'files', form.DynamicList, 'addnhosts', _('Additional hosts files'), null, 'file' ],
	[ 'hosts', form.Flag, 'sequential_ip', _('Allocate IPs sequentially'), _('Allocate IP addresses sequentially, starting from the lowest available address.') ],
	[ 'dnssecopt', form.Flag, 'dnssec', _('DNSSEC'), _('Validate DNS replies and cache DNSSEC data, requires upstream to support DNSSEC.') ],
	[ 'dnssecopt', form.Flag, 'dnsseccheckunsigned', _('DNSSEC check unsigned'), _('Verify unsigned domain responses really come from unsigned domains.') ],
	[ 'pxe_tftp', form.Flag, 'enable_tftp', _('Enable TFTP server'), _('Enable the built-in single-instance TFTP server.') ],
	[ 'pxe_tftp', form.Value, 'tftp_root', _('TFTP server root'), _('Root directory for files served via TFTP.'), 'directory', '/' ],
	[ 'pxe_tftp', form.Value, 'dhcp_boot', _('Network boot image'), _('Filename of the boot image advertised to clients.'), null, 'pxelinux.0' ]
];

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(callHostHints(), {}),
			L.resolveDefault(callDUIDHints(), {}),
			L.resolveDefault(callDHCPLeases(), {}),
			vek.load('dhcp')
		]);
	},

	renderLeases: function(data) {
		var leases = Array.isArray(data.dhcp_leases) ? data.dhcp_leases : [],
		    leases6 = Array.isArray(data.dhcp6_leases) ? data.dhcp6_leases : [],
		    remain = function(l) {
			return (l.expires === false) ? E('em', _('unlimited')) : (l.expires <= 0 ? E('em', _('expired')) : '%t'.format(l.expires));
		    };

		this.leaseTable.update(leases.map(function(l) {
			return [ l.hostname || '-', l.ipaddr, l.macaddr, remain(l) ];
		}));

		this.lease6Table.update(leases6.map(function(l) {
			return [ l.hostname || '-', l.ip6addr || (Array.isArray(l.ip6addrs) ? l.ip6addrs.join(' ') : ''), l.duid, remain(l) ];
		}));
	},

	render: function(data) {
		var hosts = data[0],
		    duids = data[1],
		    m, s, o, ss, so;

		m = new form.Map('dhcp', _('DHCP and DNS'),
			_('The DHCP and DNS server hands out addresses, resolves local names and forwards queries.'));

		s = m.section(form.TypedSection, 'dnsmasq');
		s.anonymous = true;
		s.addremove = false;

		s.tab('general', _('General Settings'));
		s.tab('devices', _('Devices & Ports'));
		s.tab('filteropts', _('Filter'));
		s.tab('forward', _('Forwards'));
		s.tab('limits', _('Limits'));
		s.tab('logging', _('Log'));
		s.tab('files', _('Resolv and Hosts Files'));
		s.tab('hosts', _('Static Leases'));
		s.tab('dnssecopt', _('DNSSEC'));
		s.tab('ipsets', _('IP Sets'));
		s.tab('pxe_tftp', _('PXE/TFTP Settings'));
		s.tab('relay', _('Relay'));
		s.tab('srvhosts', _('SRV'));
		s.tab('mxhosts', _('MX'));
		s.tab('cnamehosts', _('CNAME'));
		s.tab('leases', _('Active DHCP Leases'));

		OPTIONS.forEach(function(d) {
			o = s.taboption(d[0], d[1], d[2], d[3], d[4]);
			o.optional = true;
			if (d[5]) o.datatype = d[5];
			if (d[6]) o.placeholder = d[6];
		});

		/* Static leases */
		o = s.taboption('hosts', form.SectionValue, '_hosts', form.GridSection, 'host', null,
			_('Static leases are used to assign fixed IP addresses and symbolic hostnames to DHCP clients.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;
		ss.nodescriptions = true;

		so = ss.option(form.Value, 'name', _('Hostname'));
		so.datatype = 'hostname("strict")';
		so.rmempty = true;

		so = ss.option(form.DynamicList, 'mac', _('MAC address'));
		so.rmempty = true;
		so.datatype = 'macaddr';
		Object.keys(hosts).sort(L.naturalCompare).forEach(function(mac) {
			var h = hosts[mac], hint = h.name || (Array.isArray(h.ipaddrs) && h.ipaddrs[0]) || h.ipv4 || '';
			so.value(mac, hint ? '%s (%s)'.format(mac, hint) : mac);
		});

		so = ss.option(form.Value, 'ip', _('IPv4 address'));
		so.datatype = 'or(ip4addr,"ignore")';
		so.validate = function(section_id, value) {
			var mac = this.map.lookupOption('mac', section_id),
			    name = this.map.lookupOption('name', section_id),
			    m = mac ? mac[0].formvalue(section_id) : null,
			    n = name ? name[0].formvalue(section_id) : null;

			if ((m == null || m == '' || (Array.isArray(m) && !m.length)) && (n == null || n == ''))
				return _('One of hostname or MAC address must be specified!');

			return true;
		};
		Object.keys(hosts).forEach(function(mac) {
			(hosts[mac].ipaddrs || (hosts[mac].ipv4 ? [ hosts[mac].ipv4 ] : [])).forEach(function(ip) { so.value(ip) });
		});

		so = ss.option(form.Value, 'leasetime', _('Lease time'));
		so.rmempty = true;
		so.placeholder = _('default');

		so = ss.option(form.Value, 'duid', _('DUID'));
		so.datatype = 'and(rangelength(20,36),hexstring)';
		Object.keys(duids).forEach(function(duid) {
			so.value(duid, '%s (%s)'.format(duid, duids[duid].hostname || duids[duid].macaddr || duids[duid].ip6addr || '?'));
		});
		so.modalonly = true;

		so = ss.option(form.Value, 'hostid', _('IPv6 suffix (hex)'));
		so.datatype = 'and(rangelength(0,16),hexstring)';
		so.modalonly = true;

		so = ss.option(form.DynamicList, 'tag', _('Tag'));
		so.modalonly = true;

		/* DNS ipsets */
		o = s.taboption('ipsets', form.SectionValue, '_ipsets', form.GridSection, 'ipset', null,
			_('List of IP sets to populate with the IPs of DNS lookup results of the FQDNs also specified here.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;
		ss.nodescriptions = true;

		so = ss.option(form.DynamicList, 'name', _('IP set'));
		so.rmempty = false;
		so.datatype = 'string';

		so = ss.option(form.DynamicList, 'domain', _('FQDN'));
		so.rmempty = false;
		so.datatype = 'hostname';

		/* Relays */
		o = s.taboption('relay', form.SectionValue, '_relays', form.TableSection, 'relay', null,
			_('Relay DHCP requests elsewhere. OK: v4↔v4, v6↔v6. Not OK: v4↔v6, v6↔v4.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;
		ss.rowcolors = true;
		ss.nodescriptions = true;

		so = ss.option(form.Value, 'local_addr', _('Relay from'));
		so.rmempty = false;
		so.datatype = 'ipaddr';

		so = ss.option(form.Value, 'server_addr', _('Relay to address'));
		so.rmempty = false;
		so.validate = function(section_id, value) {
			var m = /^(.+?)(?:#(\d+))?$/.exec(value || '');
			if (!m || !/^[0-9a-fA-F:.]+$/.test(m[1]) || (m[2] != null && +m[2] > 65535))
				return _('Expecting: %s').format(_('an address, optionally with #port'));
			return true;
		};

		so = ss.option(widgets.NetworkSelect, 'interface', _('Only accept replies via'));
		so.optional = true;
		so.rmempty = true;
		so.placeholder = 'lan';

		/* SRV, MX and CNAME records */
		o = s.taboption('srvhosts', form.SectionValue, '_srvhosts', form.TableSection, 'srvhost', null,
			_('Bind service records to a domain name: specify the location of services.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;
		ss.rowcolors = true;

		so = ss.option(form.Value, 'srv', _('SRV'), _('Syntax: "_service._proto.example.com."'));
		so.rmempty = false;
		so.datatype = 'hostname';
		so.placeholder = '_sip._tcp.example.com.';

		so = ss.option(form.Value, 'target', _('Target'), _('CNAME or fqdn'));
		so.rmempty = false;
		so.datatype = 'hostname';
		so.placeholder = 'sip.example.com.';

		so = ss.option(form.Value, 'port', _('Port'));
		so.rmempty = false;
		so.datatype = 'port';
		so.placeholder = '5060';

		so = ss.option(form.Value, 'class', _('Priority'), _('Ordinal: lower comes first.'));
		so.rmempty = true;
		so.datatype = 'range(0,65535)';
		so.placeholder = '10';

		so = ss.option(form.Value, 'weight', _('Weight'));
		so.rmempty = true;
		so.datatype = 'range(0,65535)';
		so.placeholder = '50';

		o = s.taboption('mxhosts', form.SectionValue, '_mxhosts', form.TableSection, 'mxhost', null,
			_('Bind service records to a domain name: specify the location of mail servers.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;
		ss.rowcolors = true;

		so = ss.option(form.Value, 'domain', _('Domain'));
		so.rmempty = false;
		so.datatype = 'hostname';
		so.placeholder = 'example.com.';

		so = ss.option(form.Value, 'relay', _('Relay'));
		so.rmempty = false;
		so.datatype = 'hostname';
		so.placeholder = 'relay.example.com.';

		so = ss.option(form.Value, 'pref', _('Priority'), _('Ordinal: lower comes first.'));
		so.rmempty = true;
		so.datatype = 'range(0,65535)';
		so.placeholder = '0';

		o = s.taboption('cnamehosts', form.SectionValue, '_cnamehosts', form.TableSection, 'cname', null,
			_('Set an alias for a hostname.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;
		ss.rowcolors = true;
		ss.nodescriptions = true;

		so = ss.option(form.Value, 'cname', _('Domain'));
		so.rmempty = false;
		so.datatype = 'hostname';
		so.placeholder = 'www.example.com.';

		so = ss.option(form.Value, 'target', _('Target'));
		so.rmempty = false;
		so.datatype = 'hostname';
		so.placeholder = 'example.com.';

		/* Boot entries and domains */
		o = s.taboption('pxe_tftp', form.SectionValue, '_boot', form.TableSection, 'boot', null,
			_('Special PXE boot options for the DHCP server.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.nodescriptions = true;

		so = ss.option(form.Value, 'filename', _('Filename'), _('Host requests this filename from the boot server.'));
		so.rmempty = false;
		so.placeholder = 'pxelinux.0';

		so = ss.option(form.Value, 'servername', _('Server name'), _('The hostname of the boot server'));
		so.rmempty = false;

		so = ss.option(form.Value, 'serveraddress', _('Server address'), _('The IP address of the boot server'));
		so.rmempty = false;
		so.datatype = 'ip4addr';

		so = ss.option(form.DynamicList, 'dhcp_option', _('DHCP Options'));
		so.optional = true;
		so.placeholder = 'option:root-path,192.168.1.2:/data/netboot/root';

		o = s.taboption('general', form.SectionValue, '_domains', form.TableSection, 'domain', _('Hostnames'),
			_('Hostnames resolved to the given address.'));
		ss = o.subsection;
		ss.addremove = true;
		ss.anonymous = true;
		ss.sortable = true;

		so = ss.option(form.Value, 'name', _('Hostname'));
		so.rmempty = false;
		so.datatype = 'hostname';

		so = ss.option(form.Value, 'ip', _('IP address'));
		so.rmempty = false;
		so.datatype = 'ipaddr';

		/* The active leases */
		this.leaseTable = new ui.Table(
			[ _('Hostname'), _('IPv4 address'), _('MAC address'), _('Lease time remaining') ],
			{ id: 'lease_status_table' }, E('em', _('There are no active leases')));
		this.lease6Table = new ui.Table(
			[ _('Host'), _('IPv6 address'), _('DUID'), _('Lease time remaining') ],
			{ id: 'lease6_status_table' }, E('em', _('There are no active leases')));

		var leaseNode = E('div', { 'class': 'cbi-section' }, [
			E('h3', _('Active DHCP Leases')), this.leaseTable.render(),
			E('h3', _('Active DHCPv6 Leases')), this.lease6Table.render()
		]);

		o = s.taboption('leases', form.DummyValue, '_leases');
		o.cfgvalue = function() { return leaseNode };

		this.renderLeases(data[2]);

		return m.render().then(L.bind(function(nodes) {
			L.Poll.add(L.bind(function() {
				return L.resolveDefault(callDHCPLeases(), {}).then(L.bind(this.renderLeases, this));
			}, this), 5);

			return nodes;
		}, this));
	}
});
