'use strict';
'require ui';
'require form';
'require network';
'require firewall';

/* Bridge and VLAN device helpers and device badges. */

function renderDevBadge(dev) {
	var type = dev.getType(), up = dev.getCarrier();

	return E('span', { 'class': 'ifacebadge', 'data-type': type, 'data-up': up ? 'true' : 'false' }, [
		dev.getName()
	]);
}

function renderPortStatus(dev) {
	if (!dev || dev.getType() != 'ethernet')
		return E([]);

	var speed = dev.getSpeed(), duplex = dev.getDuplex(), carrier = dev.getCarrier();

	return E('span', { 'class': 'port-status' }, [
		carrier
			? '%s %s'.format(speed ? speed + ' Mbit/s' : _('Connected'), duplex ? (duplex == 'full' ? _('full-duplex') : _('half-duplex')) : '')
			: _('no link')
	]);
}

/* A flag that keeps three states: set, cleared and unset (inherit). */
var TriStateFlag = form.ListValue.extend({
	__name__: 'CBI.TriStateFlag',

	__init__: function() {
		this.super('__init__', arguments);
		this.value('', _('inherit'));
		this.value('1', _('enabled'));
		this.value('0', _('disabled'));
		this.optional = true;
	}
});

/* VLAN tag values: "<id>", "<id>:u" (untagged), "<id>:t" (tagged), with an
 * optional "*" for the primary VLAN. */
function parseVLANTag(value) {
	var m = /^(\d+)(?::([ut]))?(\*)?$/.exec(String(value || ''));

	if (!m || +m[1] < 1 || +m[1] > 4094)
		return null;

	return { vid: +m[1], tagged: m[2] == 't', pvid: !!m[3] };
}

return L.Class.extend({
	renderDevBadge: renderDevBadge,
	renderPortStatus: renderPortStatus,
	parseVLANTag: parseVLANTag,
	TriStateFlag: TriStateFlag
});
