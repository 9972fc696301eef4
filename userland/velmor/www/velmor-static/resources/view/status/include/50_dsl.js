'use strict';
'require rpc';

/* The DSL line: state, mode, time up and, per direction, the data rate,
 * signal-to-noise margin and attenuation. Hidden without a modem. */

var callDSLMetrics = rpc.declare({
	object: 'dsl',
	method: 'metrics'
});

function direction(d) {
	if (!L.isObject(d))
		return null;

	return [
		(d.data_rate != null) ? _('%d kbit/s').format(+d.data_rate / 1000) : '-',
		(d.snr != null) ? _('%.1f dB').format(+d.snr) : '-',
		(d.attenuation != null) ? _('%.1f dB').format(+d.attenuation) : '-'
	].join(' / ');
}

return L.Class.extend({
	title: _('DSL'),

	load: function() {
		return L.resolveDefault(callDSLMetrics(), null);
	},

	render: function(m) {
		if (!L.isObject(m) || m.state == null)
			return null;

		var table = E('table', { 'class': 'table', 'id': 'status_dsl' }),
		    rows = [
			_('Line State'), m.state,
			_('Line Mode'), m.mode,
			_('Line Uptime'), (m.uptime > 0) ? '%t'.format(m.uptime) : null,
			_('Downstream (rate / SNR / attenuation)'), direction(m.downstream),
			_('Upstream (rate / SNR / attenuation)'), direction(m.upstream)
		];

		for (var i = 0; i < rows.length; i += 2) {
			if (rows[i + 1] == null)
				continue;
			table.appendChild(E('tr', { 'class': 'tr' }, [
				E('td', { 'class': 'td left', 'width': '33%' }, [ rows[i] ]),
				E('td', { 'class': 'td left', 'data-field': rows[i] }, [ String(rows[i + 1]) ])
			]));
		}

		return table;
	}
});
