'use strict';
'require ui';
'require rpc';
'require vek';
'require form';
'require fs';

/* LED sections: name, the sysfs LED, its trigger and the trigger's own
 * options from the modules view/system/led-trigger/<trigger>.js. */

var callLeds = rpc.declare({
	object: 'velmor',
	method: 'getLEDs',
	expect: { '': {} }
});

var TRIGGERS = [ 'default-on', 'heartbeat', 'netdev', 'none', 'timer' ];

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(callLeds(), {}),
			Promise.all(TRIGGERS.map(function(t) {
				return L.resolveDefault(L.require('view.system.led-trigger.' + t), null).then(function(cls) {
					return cls ? { name: t, cls: cls } : null;
				});
			})),
			vek.load('system')
		]);
	},

	render: function(results) {
		var leds = results[0],
		    plugins = results[1].filter(function(p) { return p != null }),
		    m, s, o;

		m = new form.Map('system', _('LED Configuration'),
			_('Customizes the behaviour of the device LEDs if possible.'));

		s = m.section(form.GridSection, 'led', '');
		s.anonymous = true;
		s.addremove = true;
		s.sortable = true;
		s.addbtntitle = _('Add LED action');
		s.nodescriptions = true;

		o = s.option(form.Value, 'name', _('Name'));
		o.rmempty = false;

		o = s.option(form.ListValue, 'sysfs', _('LED Name'));
		Object.keys(leds).sort().forEach(function(name) { o.value(name) });

		o = s.option(form.ListValue, 'trigger', _('Trigger'));
		o.validate = function(section_id, value) {
			if (value == null || value == '')
				return true;

			var sysfs = this.map.lookupOption('sysfs', section_id),
			    led = sysfs ? leds[sysfs[0].formvalue(section_id)] : null;

			if (led && Array.isArray(led.triggers) && led.triggers.length && led.triggers.indexOf(value) == -1)
				return _('The LED does not offer the trigger "%s"').format(value);

			return true;
		};

		plugins.forEach(function(p) {
			/* the loader hands out instances; a bare class is made one */
			var inst = (typeof(p.cls) == 'function') ? new p.cls() : p.cls;
			o.value(p.name, inst.trigger);
			if (typeof(inst.addFormOptions) == 'function')
				inst.addFormOptions(s);
		});

		/* triggers the board offers beyond the known ones */
		Object.keys(leds).forEach(function(name) {
			(leds[name].triggers || []).forEach(function(t) {
				if (!plugins.some(function(p) { return p.name == t }) && o.keylist.indexOf(t) == -1)
					o.value(t, t);
			});
		});

		return m.render();
	}
});
