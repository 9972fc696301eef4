'use strict';
'require validation';
'require rpc';
'require vek';
'require fs';

/* Input widgets, the sortable table, dialogs, notifications, indicators,
 * tab groups, the view instantiator and the change controller. */

var modalDiv = null,
    tooltipDiv = null,
    indicatorDiv = null,
    tooltipTimeout = null;

/* ------------------------------------------------------------------------ */
/* Widgets                                                                  */

var UIElement = L.Class.extend({
	__name__: 'UIElement',

	getValue: function() {
		if (L.dom.matches(this.node, 'select') || L.dom.matches(this.node, 'input'))
			return this.node.value;

		return null;
	},

	setValue: function(value) {
		if (L.dom.matches(this.node, 'select') || L.dom.matches(this.node, 'input'))
			this.node.value = value;
	},

	setPlaceholder: function(value) {
		var node = this.node ? this.node.querySelector('input,textarea') : null;
		if (node) {
			switch (node.getAttribute('type') || 'text') {
			case 'password':
			case 'search':
			case 'tel':
			case 'text':
			case 'url':
				if (value != null && value != '')
					node.setAttribute('placeholder', value);
				else
					node.removeAttribute('placeholder');
			}
		}
	},

	isChanged: function() {
		return (this.node ? this.node.getAttribute('data-changed') : null) == 'true';
	},

	isValid: function() {
		return (this.validState !== false);
	},

	getValidationError: function() {
		return this.validationError || '';
	},

	triggerValidation: function() {
		if (typeof(this.vfunc) != 'function')
			return false;

		var wasValid = this.isValid();

		this.vfunc();

		return (wasValid != this.isValid());
	},

	registerEvents: function(targetNode, synevent, events) {
		var dispatchFn = L.bind(function(ev) {
			this.node.dispatchEvent(new CustomEvent(synevent, { bubbles: true }));
		}, this);

		for (var i = 0; i < events.length; i++)
			targetNode.addEventListener(events[i], dispatchFn);
	},

	setUpdateEvents: function(targetNode /*, ... */) {
		var datatype = this.options.datatype,
		    optional = this.options.hasOwnProperty('optional') && this.options.optional,
		    validate = this.options.validate,
		    events = this.varargs(arguments, 1);

		this.registerEvents(targetNode, 'widget-update', events);

		if (!datatype && !validate)
			return;

		this.vfunc = UI.prototype.addValidator.apply(UI.prototype, [
			targetNode, datatype || 'string',
			optional, validate
		].concat(events));

		this.node.addEventListener('validation-success', L.bind(function(ev) {
			this.validState = true;
			this.validationError = '';
		}, this));

		this.node.addEventListener('validation-failure', L.bind(function(ev) {
			this.validState = false;
			this.validationError = ev.detail.message;
		}, this));
	},

	setChangeEvents: function(targetNode /*, ... */) {
		var tag_changed = L.bind(function(ev) { this.setAttribute('data-changed', true); }, this.node);

		for (var i = 1; i < arguments.length; i++)
			targetNode.addEventListener(arguments[i], tag_changed);

		this.registerEvents(targetNode, 'widget-change', this.varargs(arguments, 1));
	},

	bindWidget: function(frameEl) {
		frameEl.setAttribute('data-widget', this.__name__);
		if (this.options && this.options.name != null)
			frameEl.setAttribute('data-name', this.options.name);
		L.dom.bindClassInstance(frameEl, this);
		return frameEl;
	},

	render: function() {}
});

var UITextfield = UIElement.extend({
	__name__: 'UITextfield',

	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({
			optional: true,
			password: false
		}, options);
	},

	render: function() {
		var frameEl = E('div', { 'id': this.options.id });
		var inputEl = E('input', {
			'id': this.options.id ? 'widget.' + this.options.id : null,
			'name': this.options.name,
			'type': this.options.password ? 'password' : 'text',
			'class': this.options.password ? 'cbi-input-password' : 'cbi-input-text',
			'readonly': this.options.readonly ? '' : null,
			'disabled': this.options.disabled ? '' : null,
			'maxlength': this.options.maxlength,
			'placeholder': this.options.placeholder
		});

		if (this.options.password) {
			frameEl.appendChild(E('div', { 'class': 'control-group' }, [
				inputEl,
				E('button', {
					'class': 'cbi-button cbi-button-neutral',
					'title': _('Reveal/hide password'),
					'aria-label': _('Reveal/hide password'),
					'click': function(ev) {
						var e = this.previousElementSibling;
						e.type = (e.type === 'password') ? 'text' : 'password';
						ev.preventDefault();
					}
				}, '∗')
			]));

			window.requestAnimationFrame(function() { inputEl.type = 'password'; });
		}
		else {
			frameEl.appendChild(inputEl);
		}

		return this.bind(frameEl);
	},

	bind: function(frameEl) {
		var inputEl = frameEl.querySelector('input');

		this.node = frameEl;

		this.setUpdateEvents(inputEl, 'keyup', 'blur');
		this.setChangeEvents(inputEl, 'change');

		this.bindWidget(frameEl);

		if (this.value != null)
			inputEl.value = this.value;

		return frameEl;
	},

	getValue: function() {
		var inputEl = this.node.querySelector('input');
		return inputEl.value;
	},

	setValue: function(value) {
		var inputEl = this.node.querySelector('input');
		inputEl.value = value;
	}
});

var UITextarea = UIElement.extend({
	__name__: 'UITextarea',

	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({
			optional: true,
			wrap: false,
			cols: null,
			rows: null
		}, options);
	},

	render: function() {
		var style = !this.options.cols ? 'width:100%' : null,
		    frameEl = E('div', { 'id': this.options.id, 'style': style }),
		    value = (this.value != null) ? String(this.value) : '';

		frameEl.appendChild(E('textarea', {
			'id': this.options.id ? 'widget.' + this.options.id : null,
			'name': this.options.name,
			'class': 'cbi-input-textarea',
			'readonly': this.options.readonly ? '' : null,
			'disabled': this.options.disabled ? '' : null,
			'placeholder': this.options.placeholder,
			'style': style,
			'cols': this.options.cols,
			'rows': this.options.rows,
			'wrap': this.options.wrap ? '' : null
		}, [ value ]));

		if (this.options.monospace)
			frameEl.firstElementChild.style.fontFamily = 'monospace';

		return this.bind(frameEl);
	},

	bind: function(frameEl) {
		var inputEl = frameEl.firstElementChild;

		this.node = frameEl;

		this.setUpdateEvents(inputEl, 'keyup', 'blur');
		this.setChangeEvents(inputEl, 'change');

		this.bindWidget(frameEl);

		return frameEl;
	},

	getValue: function() {
		return this.node.firstElementChild.value;
	},

	setValue: function(value) {
		this.node.firstElementChild.value = value;
	}
});

var UICheckbox = UIElement.extend({
	__name__: 'UICheckbox',

	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({
			value_enabled: '1',
			value_disabled: '0'
		}, options);
	},

	render: function() {
		var id = 'cb%08x'.format(Math.random() * 0xffffffff);
		var frameEl = E('div', {
			'id': this.options.id,
			'class': 'cbi-checkbox'
		});

		if (this.options.hiddenname)
			frameEl.appendChild(E('input', {
				'type': 'hidden',
				'name': this.options.hiddenname,
				'value': 1
			}));

		frameEl.appendChild(E('input', {
			'id': id,
			'name': this.options.name,
			'type': 'checkbox',
			'value': this.options.value_enabled,
			'checked': (this.value == this.options.value_enabled) ? '' : null,
			'disabled': this.options.disabled ? '' : null,
			'data-widget-id': this.options.id ? 'widget.' + this.options.id : null
		}));

		frameEl.appendChild(E('label', { 'for': id }));

		if (this.options.tooltip != null)
			frameEl.appendChild(E('label', { 'class': 'cbi-tooltip-container' }, [
				'⚠', E('div', { 'class': 'cbi-tooltip' }, [ this.options.tooltip ])
			]));

		return this.bind(frameEl);
	},

	bind: function(frameEl) {
		this.node = frameEl;

		var input = frameEl.querySelector('input[type="checkbox"]');
		this.setUpdateEvents(input, 'click', 'blur');
		this.setChangeEvents(input, 'change');

		this.bindWidget(frameEl);

		return frameEl;
	},

	isChecked: function() {
		return this.node.querySelector('input[type="checkbox"]').checked;
	},

	getValue: function() {
		return this.isChecked()
			? this.options.value_enabled
			: this.options.value_disabled;
	},

	setValue: function(value) {
		this.node.querySelector('input[type="checkbox"]').checked = (value == this.options.value_enabled);
	}
});

var UISelect = UIElement.extend({
	__name__: 'UISelect',

	__init__: function(value, choices, options) {
		if (!L.isObject(choices))
			choices = {};

		if (!Array.isArray(value))
			value = (value != null && value != '') ? [ value ] : [];

		if (!options.multiple && value.length > 1)
			value.length = 1;

		this.values = value;
		this.choices = choices;
		this.options = Object.assign({
			multiple: false,
			widget: 'select',
			orientation: 'horizontal'
		}, options);

		if (this.choices.hasOwnProperty(''))
			this.options.optional = true;
	},

	render: function() {
		var frameEl = E('div', { 'id': this.options.id }),
		    keys = Object.keys(this.choices);

		if (this.options.sort === true)
			keys.sort(L.naturalCompare);
		else if (Array.isArray(this.options.sort))
			keys = this.options.sort;

		if (this.options.widget != 'radio' && this.options.widget != 'checkbox') {
			frameEl.appendChild(E('select', {
				'id': this.options.id ? 'widget.' + this.options.id : null,
				'name': this.options.name,
				'size': this.options.size,
				'class': 'cbi-input-select',
				'multiple': this.options.multiple ? '' : null,
				'disabled': this.options.disabled ? '' : null
			}));

			if (this.options.optional)
				frameEl.lastChild.appendChild(E('option', {
					'value': '',
					'selected': (this.values.length == 0 || this.values[0] == '') ? '' : null
				}, [ this.choices[''] || this.options.placeholder || _('-- Please choose --') ]));

			for (var i = 0; i < keys.length; i++) {
				if (keys[i] == null || keys[i] == '')
					continue;

				frameEl.lastChild.appendChild(E('option', {
					'value': keys[i],
					'selected': (this.values.indexOf(keys[i]) > -1) ? '' : null
				}, [ this.choices[keys[i]] || keys[i] ]));
			}
		}
		else {
			var brEl = (this.options.orientation === 'horizontal') ? document.createTextNode(' \xa0 ') : E('br');

			for (var i = 0; i < keys.length; i++) {
				frameEl.appendChild(E('span', {
					'class': 'cbi-%s'.format(this.options.multiple ? 'checkbox' : 'radio')
				}, [
					E('input', {
						'id': this.options.id ? 'widget.%s.%d'.format(this.options.id, i) : null,
						'name': this.options.id || this.options.name,
						'type': this.options.multiple ? 'checkbox' : 'radio',
						'class': this.options.multiple ? 'cbi-input-checkbox' : 'cbi-input-radio',
						'value': keys[i],
						'checked': (this.values.indexOf(keys[i]) > -1) ? '' : null,
						'disabled': this.options.disabled ? '' : null
					}),
					E('label', { 'for': this.options.id ? 'widget.%s.%d'.format(this.options.id, i) : null }),
					E('span', {
						'click': function(ev) {
							ev.currentTarget.parentNode.querySelector('input').click();
						}
					}, [ this.choices[keys[i]] || keys[i] ])
				]));

				frameEl.appendChild(brEl.cloneNode());
			}
		}

		return this.bind(frameEl);
	},

	bind: function(frameEl) {
		this.node = frameEl;

		if (this.options.widget != 'radio' && this.options.widget != 'checkbox') {
			this.setUpdateEvents(frameEl.firstChild, 'change', 'click', 'blur');
			this.setChangeEvents(frameEl.firstChild, 'change');
		}
		else {
			var radioEls = frameEl.querySelectorAll('input[type="radio"],input[type="checkbox"]');
			for (var i = 0; i < radioEls.length; i++) {
				this.setUpdateEvents(radioEls[i], 'change', 'click', 'blur');
				this.setChangeEvents(radioEls[i], 'change', 'click', 'blur');
			}
		}

		this.bindWidget(frameEl);

		return frameEl;
	},

	getValue: function() {
		if (this.options.widget != 'radio' && this.options.widget != 'checkbox')
			return this.node.firstChild.value;

		var radioEls = this.node.querySelectorAll('input'),
		    values = [];

		for (var i = 0; i < radioEls.length; i++)
			if (radioEls[i].checked)
				values.push(radioEls[i].value);

		return this.options.multiple ? values : (values[0] || null);
	},

	setValue: function(value) {
		if (this.options.widget != 'radio' && this.options.widget != 'checkbox') {
			if (value == null)
				value = '';

			for (var i = 0; i < this.node.firstChild.options.length; i++)
				this.node.firstChild.options[i].selected = (this.node.firstChild.options[i].value == value);

			return;
		}

		var radioEls = this.node.querySelectorAll('input'),
		    values = Array.isArray(value) ? value : [ value ];
		for (var i = 0; i < radioEls.length; i++)
			radioEls[i].checked = (values.indexOf(radioEls[i].value) > -1);
	}
});

/* A custom selection list: single or multiple choice, keyboard driven,
 * optionally with a free-text entry that creates new choices. */
var UIDropdown = UIElement.extend({
	__name__: 'UIDropdown',

	__init__: function(value, choices, options) {
		if (typeof(choices) != 'object')
			choices = {};

		if (!Array.isArray(value))
			this.values = (value != null && value != '') ? [ value ] : [];
		else
			this.values = value;

		this.choices = choices;
		this.options = Object.assign({
			sort:               true,
			multiple:           Array.isArray(value),
			optional:           true,
			select_placeholder: _('-- Please choose --'),
			custom_placeholder: _('-- custom --'),
			display_items:      3,
			create:             false
		}, options || {});
	},

	render: function() {
		var sb = E('div', {
			'id': this.options.id,
			'class': 'cbi-dropdown',
			'multiple': this.options.multiple ? '' : null,
			'optional': this.options.optional ? '' : null,
			'disabled': this.options.disabled ? '' : null,
			'tabindex': -1
		}, E('ul'));

		var keys = Object.keys(this.choices);

		if (this.options.sort === true)
			keys.sort(L.naturalCompare);
		else if (Array.isArray(this.options.sort))
			keys = this.options.sort;

		if (this.options.create)
			for (var i = 0; i < this.values.length; i++)
				if (!this.choices.hasOwnProperty(this.values[i]))
					keys.push(this.values[i]);

		for (var i = 0; i < keys.length; i++) {
			var label = this.choices[keys[i]];

			if (L.dom.elem(label))
				label = label.cloneNode(true);

			sb.lastElementChild.appendChild(E('li', {
				'data-value': keys[i],
				'selected': (this.values.indexOf(keys[i]) > -1) ? '' : null
			}, [ label != null ? label : keys[i] ]));
		}

		if (this.options.create) {
			var createEl = E('input', {
				'type': 'text',
				'class': 'create-item-input',
				'readonly': this.options.readonly ? '' : null,
				'maxlength': this.options.maxlength,
				'placeholder': this.options.custom_placeholder || this.options.placeholder
			});

			if (this.options.datatype || this.options.validate)
				UI.prototype.addValidator(createEl, this.options.datatype || 'string',
				                          true, this.options.validate, 'blur', 'keyup');

			sb.lastElementChild.appendChild(E('li', { 'data-value': '-' }, createEl));
		}

		if (this.options.create_markup)
			sb.appendChild(E('script', { type: 'item-template' }, this.options.create_markup));

		return this.bind(sb);
	},

	bind: function(sb) {
		var o = this.options;

		o.multiple = sb.hasAttribute('multiple');
		o.optional = sb.hasAttribute('optional');

		var ul = sb.querySelector('ul'),
		    items = ul.querySelectorAll('li'),
		    more = E('span', { 'class': 'more', 'tabindex': -1 }, '···'),
		    open = E('span', { 'class': 'open', 'tabindex': -1 }, '▾'),
		    canary = E('div');

		this.node = sb;

		for (var i = 0; i < items.length; i++) {
			if (items[i].hasAttribute('selected')) {
				items[i].setAttribute('selected', '');
			}
			if (items[i].getAttribute('data-value') === '-')
				items[i].classList.add('create-item');
		}

		if (!ul.querySelector('li[selected]') && !o.multiple && !o.optional && items.length)
			items[0].setAttribute('selected', '');

		if (!o.optional || !o.multiple) {
			var placeholder = E('li', { 'placeholder': '' }, o.select_placeholder || o.placeholder || '');
			ul.insertBefore(placeholder, ul.firstChild);
		}

		if (!o.multiple)
			more.style.display = 'none';

		sb.appendChild(more);
		sb.appendChild(open);
		sb.appendChild(canary);

		if (this.values.length && !o.multiple)
			for (var i = 0; i < items.length; i++)
				if (items[i].getAttribute('data-value') != this.values[0] && items[i].getAttribute('data-value') !== '-')
					items[i].removeAttribute('selected');

		var input = sb.querySelector('.create-item-input');
		if (input) {
			input.addEventListener('keydown', L.bind(function(ev) {
				if (ev.key == 'Enter') {
					ev.preventDefault();
					ev.stopPropagation();
					this.createItems(sb, input.value);
					input.value = '';
				}
			}, this));
			input.addEventListener('blur', L.bind(function(ev) {
				if (input.value != '') {
					this.createItems(sb, input.value);
					input.value = '';
				}
			}, this));
		}

		sb.addEventListener('click', L.bind(this.handleClick, this));
		sb.addEventListener('keydown', L.bind(this.handleKeydown, this));
		sb.addEventListener('cbi-dropdown-close', L.bind(function() { this.closeDropdown(sb); }, this));
		document.addEventListener('click', L.bind(function(ev) {
			if (!sb.contains(ev.target))
				this.closeDropdown(sb);
		}, this));

		this.setUpdateEvents(sb, 'cbi-dropdown-change');
		this.setChangeEvents(sb, 'cbi-dropdown-change');

		this.updateDisplay(sb);
		this.bindWidget(sb);

		return sb;
	},

	openDropdown: function(sb) {
		if (sb.hasAttribute('open') || sb.hasAttribute('disabled'))
			return;

		sb.setAttribute('open', '');

		/* keep the list inside the scroll parent */
		var ul = sb.querySelector('ul'),
		    rect = sb.getBoundingClientRect(),
		    vh = window.innerHeight;

		ul.style.maxHeight = Math.max(vh - rect.bottom - 10, 120) + 'px';

		var first = ul.querySelector('li[selected]') || ul.querySelector('li:not([placeholder])');
		if (first)
			this.setFocus(sb, first);
	},

	closeDropdown: function(sb) {
		if (!sb.hasAttribute('open'))
			return;

		sb.removeAttribute('open');

		var focused = sb.querySelector('li.focus');
		if (focused)
			focused.classList.remove('focus');

		this.updateDisplay(sb);
	},

	setFocus: function(sb, elem) {
		var prev = sb.querySelector('li.focus');
		if (prev)
			prev.classList.remove('focus');
		if (elem) {
			elem.classList.add('focus');
			if (elem.scrollIntoView)
				elem.scrollIntoView({ block: 'nearest' });
			var inp = elem.querySelector('input');
			if (inp)
				inp.focus();
			else
				sb.focus();
		}
	},

	toggleItem: function(sb, li, force) {
		if (li.hasAttribute('placeholder') || li.classList.contains('create-item'))
			return;

		var selected = li.hasAttribute('selected');

		if (this.options.multiple) {
			if (force === true || (force == null && !selected))
				li.setAttribute('selected', '');
			else
				li.removeAttribute('selected');
		}
		else {
			sb.querySelectorAll('li[selected]').forEach(function(l) { l.removeAttribute('selected'); });
			li.setAttribute('selected', '');
		}

		this.updateDisplay(sb);
		sb.dispatchEvent(new CustomEvent('cbi-dropdown-change', { bubbles: true, detail: { instance: this, element: sb } }));
	},

	createItems: function(sb, value) {
		var values = this.options.multiple ? value.split(/\s+/) : [ value.trim() ],
		    ul = sb.querySelector('ul'),
		    createLi = ul.querySelector('li.create-item');

		for (var i = 0; i < values.length; i++) {
			var v = values[i];
			if (v == '')
				continue;

			var li = ul.querySelector('li[data-value="%s"]'.format(CSS.escape(v)));
			if (!li) {
				li = E('li', { 'data-value': v }, [ v ]);
				ul.insertBefore(li, createLi);
			}

			this.toggleItem(sb, li, true);
		}
	},

	handleClick: function(ev) {
		var sb = this.node,
		    li = ev.target.closest ? ev.target.closest('li') : null;

		if (sb.hasAttribute('disabled'))
			return;

		if (!sb.hasAttribute('open')) {
			this.openDropdown(sb);
			ev.preventDefault();
			return;
		}

		if (li && li.parentNode.parentNode === sb && !li.classList.contains('create-item')) {
			this.toggleItem(sb, li);
			if (!this.options.multiple)
				this.closeDropdown(sb);
		}
		else if (!li) {
			this.closeDropdown(sb);
		}

		ev.preventDefault();
	},

	handleKeydown: function(ev) {
		var sb = this.node,
		    focused = sb.querySelector('li.focus'),
		    items = Array.prototype.filter.call(sb.querySelectorAll('ul > li'), function(l) {
		    	return !l.hasAttribute('placeholder');
		    }),
		    idx = focused ? items.indexOf(focused) : -1;

		if (ev.target.matches && ev.target.matches('input') && ev.key != 'ArrowUp' && ev.key != 'ArrowDown' && ev.key != 'Escape')
			return;

		switch (ev.key) {
		case 'Escape':
			this.closeDropdown(sb);
			ev.preventDefault();
			break;

		case 'Enter':
		case ' ':
			if (!sb.hasAttribute('open'))
				this.openDropdown(sb);
			else if (focused) {
				this.toggleItem(sb, focused);
				if (!this.options.multiple)
					this.closeDropdown(sb);
			}
			ev.preventDefault();
			break;

		case 'ArrowDown':
			if (!sb.hasAttribute('open'))
				this.openDropdown(sb);
			else if (idx + 1 < items.length)
				this.setFocus(sb, items[idx + 1]);
			ev.preventDefault();
			break;

		case 'ArrowUp':
			if (sb.hasAttribute('open') && idx > 0)
				this.setFocus(sb, items[idx - 1]);
			ev.preventDefault();
			break;
		}
	},

	updateDisplay: function(sb) {
		var selected = sb.querySelectorAll('ul > li[selected]'),
		    placeholder = sb.querySelector('ul > li[placeholder]');

		if (placeholder)
			placeholder.style.display = (selected.length ? 'none' : '');

		/* in multiple mode the selection shows as items */
		if (this.options.multiple) {
			var n = 0;
			sb.querySelectorAll('ul > li').forEach(L.bind(function(li) {
				if (li.hasAttribute('selected'))
					li.setAttribute('display', n++);
				else
					li.removeAttribute('display');
			}, this));

			var more = sb.querySelector('.more');
			if (more)
				more.style.display = (n > this.options.display_items) ? '' : 'none';
		}
	},

	getValue: function() {
		var sel = this.node.querySelectorAll('ul > li[selected]'),
		    vals = [];

		for (var i = 0; i < sel.length; i++)
			vals.push(sel[i].getAttribute('data-value'));

		return this.options.multiple ? vals : (vals[0] || null);
	},

	setValue: function(values) {
		var sb = this.node;

		if (!Array.isArray(values))
			values = (values != null && values != '') ? [ values ] : [];

		sb.querySelectorAll('ul > li[data-value]').forEach(function(li) {
			if (values.indexOf(li.getAttribute('data-value')) > -1)
				li.setAttribute('selected', '');
			else
				li.removeAttribute('selected');
		});

		this.updateDisplay(sb);
	},

	addChoices: function(values, labels) {
		var ul = this.node.querySelector('ul'),
		    createLi = ul.querySelector('li.create-item');

		for (var i = 0; i < values.length; i++) {
			if (ul.querySelector('li[data-value="%s"]'.format(CSS.escape(values[i]))))
				continue;

			var li = E('li', { 'data-value': values[i] }, [ (labels && labels[values[i]]) || values[i] ]);
			ul.insertBefore(li, createLi);
		}
	},

	clearChoices: function(reset_value) {
		var ul = this.node.querySelector('ul');
		ul.querySelectorAll('li[data-value]').forEach(function(li) {
			if (li.getAttribute('data-value') !== '-' && (reset_value || !li.hasAttribute('selected')))
				li.parentNode.removeChild(li);
		});
	}
});

var UICombobox = UIDropdown.extend({
	__name__: 'UICombobox',

	__init__: function(value, choices, options) {
		this.super('__init__', [ value, choices, Object.assign({
			select_placeholder: _('-- Please choose --'),
			custom_placeholder: _('-- custom --'),
			display_items: 3,
			sort: true
		}, options, {
			multiple: false,
			create: true,
			optional: true
		}) ]);
	}
});

/* A button whose action is chosen from a list of alternatives. */
var UIComboButton = UIElement.extend({
	__name__: 'UIComboButton',

	__init__: function(value, choices, options) {
		this.value = value;
		this.choices = choices;
		this.options = Object.assign({ classes: {} }, options);
	},

	render: function() {
		var keys = Object.keys(this.choices),
		    self = this,
		    cls = this.options.classes[this.value] || 'cbi-button',
		    label = this.choices[this.value];

		var mainBtn = E('button', {
			'class': cls + ' cbi-combo-main',
			'disabled': this.options.disabled ? '' : null,
			'click': function(ev) {
				ev.preventDefault();
				if (typeof(self.options.click) == 'function')
					return self.options.click.call(this, ev, self.value);
			}
		}, [ label ]);

		var list = E('ul', { 'class': 'cbi-combo-list', 'style': 'display:none' });

		keys.forEach(function(k) {
			if (k == self.value)
				return;

			list.appendChild(E('li', {
				'data-value': k,
				'class': self.options.classes[k] || '',
				'click': function(ev) {
					list.style.display = 'none';
					if (typeof(self.options.click) == 'function')
						return self.options.click.call(mainBtn, ev, k);
				}
			}, [ self.choices[k] ]));
		});

		var toggle = E('button', {
			'class': cls + ' cbi-combo-toggle',
			'disabled': this.options.disabled ? '' : null,
			'aria-label': _('More…'),
			'click': function(ev) {
				ev.preventDefault();
				list.style.display = (list.style.display == 'none') ? '' : 'none';
			}
		}, [ '▾' ]);

		var frameEl = E('div', { 'id': this.options.id, 'class': 'cbi-combo-button' }, [ mainBtn, toggle, list ]);

		this.node = frameEl;
		this.bindWidget(frameEl);

		return frameEl;
	},

	getValue: function() { return this.value; },
	setValue: function(v) { this.value = v; }
});

var UIDynamicList = UIElement.extend({
	__name__: 'UIDynamicList',

	__init__: function(values, choices, options) {
		if (!Array.isArray(values))
			values = (values != null && values != '') ? [ values ] : [];

		if (typeof(choices) != 'object')
			choices = null;

		this.values = values;
		this.choices = choices;
		this.options = Object.assign({}, options, {
			multiple: false,
			optional: true
		});
	},

	render: function() {
		var dl = E('div', {
			'id': this.options.id,
			'class': 'cbi-dynlist',
			'disabled': this.options.disabled ? '' : null
		}, E('div', { 'class': 'add-item control-group' }));

		var inputEl = E('input', {
			'id': this.options.id ? 'widget.' + this.options.id : null,
			'type': 'text',
			'class': 'cbi-input-text',
			'placeholder': this.options.placeholder,
			'disabled': this.options.disabled ? '' : null
		});

		dl.lastElementChild.appendChild(inputEl);
		dl.lastElementChild.appendChild(E('div', { 'class': 'btn cbi-button cbi-button-add' }, '+'));

		if (this.options.datatype || this.options.validate)
			UI.prototype.addValidator(inputEl, this.options.datatype || 'string',
			                          true, this.options.validate, 'blur', 'keyup');

		for (var i = 0; i < this.values.length; i++)
			this.addItem(dl, this.values[i], this.choices ? this.choices[this.values[i]] : null);

		return this.bind(dl);
	},

	bind: function(dl) {
		dl.addEventListener('click', L.bind(this.handleClick, this));
		dl.addEventListener('keydown', L.bind(this.handleKeydown, this));

		this.node = dl;

		this.setUpdateEvents(dl, 'cbi-dynlist-change');
		this.setChangeEvents(dl, 'cbi-dynlist-change');

		this.bindWidget(dl);

		return dl;
	},

	addItem: function(dl, value, text, flash) {
		var exists = false,
		    new_item = E('div', { 'class': flash ? 'item flash' : 'item', 'tabindex': 0 }, [
		    	E('span', {}, [ text || value ]),
		    	E('input', {
		    		'type': 'hidden',
		    		'name': this.options.name,
		    		'value': value })]);

		dl.querySelectorAll('.item').forEach(function(item) {
			if (exists)
				return;

			var hidden = item.querySelector('input[type="hidden"]');

			if (hidden && hidden.parentNode !== item)
				hidden = null;

			if (hidden && hidden.value === value)
				exists = true;
		});

		if (!exists) {
			var ai = dl.querySelector('.add-item');
			ai.parentNode.insertBefore(new_item, ai);
		}

		dl.dispatchEvent(new CustomEvent('cbi-dynlist-change', {
			bubbles: true,
			detail: { instance: this, element: dl, value: value, add: true }
		}));
	},

	removeItem: function(dl, item) {
		var value = item.querySelector('input[type="hidden"]').value;
		var sb = dl.querySelector('.cbi-dropdown');
		if (sb) { /* no choice list to restore */ }

		item.parentNode.removeChild(item);

		dl.dispatchEvent(new CustomEvent('cbi-dynlist-change', {
			bubbles: true,
			detail: { instance: this, element: dl, value: value, remove: true }
		}));
	},

	handleClick: function(ev) {
		var dl = ev.currentTarget,
		    item = ev.target.closest ? ev.target.closest('.item') : null;

		if (this.options.disabled)
			return;

		if (item) {
			/* a click on the item's right edge removes it */
			var rect = item.getBoundingClientRect();
			if (ev.clientX > rect.right - 20 || ev.target.classList.contains('item'))
				this.removeItem(dl, item);
		}
		else if (L.dom.matches(ev.target, '.cbi-button-add')) {
			var input = ev.target.previousElementSibling;
			if (input.value.length && !input.classList.contains('cbi-input-invalid')) {
				this.addItem(dl, input.value, null, true);
				input.value = '';
			}
		}
	},

	handleKeydown: function(ev) {
		var dl = ev.currentTarget,
		    item = ev.target.closest ? ev.target.closest('.item') : null;

		if (item) {
			switch (ev.keyCode) {
			case 8: /* backspace */
			case 46: /* delete */
				this.removeItem(dl, item);
				break;
			}
		}
		else if (ev.target.classList.contains('cbi-input-text')) {
			switch (ev.keyCode) {
			case 13: /* enter */
				if (ev.target.value.length && !ev.target.classList.contains('cbi-input-invalid')) {
					this.addItem(dl, ev.target.value, null, true);
					ev.target.value = '';
					ev.target.blur();
					ev.target.focus();
				}

				ev.preventDefault();
				break;
			}
		}
	},

	getValue: function() {
		var items = this.node.querySelectorAll('.item > input[type="hidden"]'),
		    input = this.node.querySelector('.add-item > input[type="text"]'),
		    v = [];

		for (var i = 0; i < items.length; i++)
			v.push(items[i].value);

		if (input && input.value != null && input.value.match(/\S/) &&
		    input.classList.contains('cbi-input-invalid') == false &&
		    v.filter(function(s) { return s == input.value; }).length == 0)
			v.push(input.value);

		return v;
	},

	setValue: function(values) {
		if (!Array.isArray(values))
			values = (values != null && values != '') ? [ values ] : [];

		var items = this.node.querySelectorAll('.item');

		for (var i = 0; i < items.length; i++)
			if (items[i].parentNode === this.node)
				this.removeItem(this.node, items[i]);

		for (var i = 0; i < values.length; i++)
			this.addItem(this.node, values[i],
				this.choices ? this.choices[values[i]] : null);
	}
});

var UIHiddenfield = UIElement.extend({
	__name__: 'UIHiddenfield',

	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({}, options);
	},

	render: function() {
		var hiddenEl = E('input', {
			'id': this.options.id,
			'type': 'hidden',
			'value': this.value
		});

		return this.bind(hiddenEl);
	},

	bind: function(hiddenEl) {
		this.node = hiddenEl;
		this.bindWidget(hiddenEl);
		return hiddenEl;
	},

	getValue: function() {
		return this.node.value;
	},

	setValue: function(value) {
		this.node.value = value;
	}
});

/* A path on the device, chosen through a browser of the server's files
 * with upload and delete. */
var UIFileUpload = UIElement.extend({
	__name__: 'UIFileUpload',

	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({
			show_hidden: false,
			enable_upload: true,
			enable_remove: true,
			root_directory: '/etc/velmor-uploads'
		}, options);
	},

	render: function() {
		var self = this,
		    label = E('em', {}, [ this.value ? this.value : _('No file selected') ]),
		    browser = E('div', { 'class': 'cbi-filebrowser' });

		var frameEl = E('div', { 'id': this.options.id }, [
			E('button', {
				'class': 'btn cbi-button',
				'click': function(ev) {
					ev.preventDefault();
					return self.browse(browser, self.options.root_directory);
				},
				'disabled': this.options.disabled ? '' : null
			}, [ _('Select file…') ]),
			' ', label, browser,
			E('input', { 'type': 'hidden', 'name': this.options.name, 'value': this.value || '' })
		]);

		this.label = label;
		this.node = frameEl;
		this.bindWidget(frameEl);
		this.registerEvents(frameEl, 'widget-change', [ 'cbi-fileupload-select' ]);

		return frameEl;
	},

	browse: function(browser, path) {
		var self = this;

		return fs.list(path).then(function(entries) {
			var rows = entries.filter(function(e) {
				return self.options.show_hidden || e.name.charAt(0) != '.';
			}).sort(function(a, b) {
				return L.naturalCompare(a.name, b.name);
			}).map(function(e) {
				var full = path.replace(/\/+$/, '') + '/' + e.name;
				return E('li', {}, [
					E('a', {
						'href': '#',
						'click': function(ev) {
							ev.preventDefault();
							if (e.type == 'directory')
								return self.browse(browser, full);
							self.setValue(full);
							self.node.dispatchEvent(new CustomEvent('cbi-fileupload-select', { bubbles: true }));
							L.dom.content(browser, null);
						}
					}, [ e.type == 'directory' ? e.name + '/' : e.name ]),
					(self.options.enable_remove && e.type != 'directory') ? E('button', {
						'class': 'btn cbi-button-negative',
						'click': function(ev) {
							ev.preventDefault();
							return fs.remove(full).then(function() { return self.browse(browser, path); });
						}
					}, [ _('Delete') ]) : ''
				]);
			});

			var upload = self.options.enable_upload ? E('button', {
				'class': 'btn cbi-button-positive',
				'click': function(ev) {
					ev.preventDefault();
					return UI.prototype.uploadFile(path + '/').then(function(res) {
						return self.browse(browser, path);
					}).catch(function() {});
				}
			}, [ _('Upload file…') ]) : '';

			L.dom.content(browser, [ E('div', {}, [ path ]), E('ul', {}, rows), upload ]);
		}).catch(function(err) {
			L.dom.content(browser, E('em', {}, [ err.message ]));
		});
	},

	getValue: function() {
		return this.node.querySelector('input[type="hidden"]').value;
	},

	setValue: function(value) {
		this.node.querySelector('input[type="hidden"]').value = value;
		L.dom.content(this.label, [ value || _('No file selected') ]);
	}
});

/* ------------------------------------------------------------------------ */
/* Sortable table                                                           */

var UITable = L.Class.extend({
	__name__: 'UITable',

	__init__: function(captions, options, placeholder) {
		if (!Array.isArray(captions)) {
			this.initFromMarkup(captions);
			return;
		}

		var id = options.id || 'table%08x'.format(Math.random() * 0xffffffff);

		var table = E('table', { 'id': id, 'class': 'table' }, [
			E('tr', { 'class': 'tr table-titles', 'click': UI.prototype.createHandlerFn(this, 'handleSort') })
		]);

		this.id = id;
		this.node = table;
		this.options = options;

		if (placeholder != null && this.options.placeholder == null)
			this.options.placeholder = placeholder;

		var sorting = this.getActiveSortState();

		for (var i = 0; i < captions.length; i++) {
			if (captions[i] == null)
				continue;

			var th = E('th', {
				'class': 'th',
				'data-sortable-row': (options.sortable !== false) ? '' : null
			}, [ captions[i] ]);

			if (sorting && sorting[0] == i)
				th.setAttribute('data-sort-direction', sorting[1] ? 'desc' : 'asc');

			table.firstElementChild.appendChild(th);
		}

		if (placeholder) {
			var trow = table.appendChild(E('tr', { 'class': 'tr placeholder' })),
			    td = trow.appendChild(E('td', { 'class': 'td' }, [ placeholder ]));

			td.setAttribute('colspan', table.firstElementChild.children.length);
		}

		L.dom.bindClassInstance(table, this);
	},

	update: function(data, placeholder) {
		var placeholder = placeholder || this.options.placeholder || _('No data', 'empty table placeholder'),
		    sorting = this.getActiveSortState();

		if (!Array.isArray(data))
			return;

		this.data = data;
		this.placeholder = placeholder;

		var n = 0,
		    rows = this.node.querySelectorAll('tr, .tr'),
		    trows = [],
		    headings = [].slice.call(this.node.firstElementChild.querySelectorAll('th, .th')),
		    captionClasses = this.options.captionClasses,
		    list = data.map(L.bind(function(row) {
		    	return [ this.deriveSortKey(row[sorting ? sorting[0] : 0], sorting ? sorting[0] : 0), row ];
		    }, this));

		if (sorting)
			list.sort(function(a, b) {
				var r = L.naturalCompare(a[0], b[0]);
				return sorting[1] ? -r : r;
			});

		data = list.map(function(e) { return e[1]; });

		data.forEach(function(row) {
			trows[n] = E('tr', { 'class': 'tr' });

			for (var i = 0; i < headings.length; i++) {
				var text = (headings[i].innerText || '').trim();
				var raw_val = Array.isArray(row[i]) ? row[i][0] : null;
				var disp_val = Array.isArray(row[i]) ? row[i][1] : row[i];
				var td = trows[n].appendChild(E('td', {
					'class': 'td',
					'data-title': (text !== '') ? text : null,
					'data-value': raw_val
				}, (disp_val != null) ? disp_val : ''));

				if (typeof(captionClasses) == 'object')
					DOMTokenList.prototype.add.apply(td.classList, L.toArray(captionClasses[i]));

				if (!td.classList.contains('cbi-section-actions'))
					headings[i].setAttribute('data-sortable-row', true);
			}

			trows[n].classList.add('cbi-rowstyle-%d'.format((n++ % 2) ? 2 : 1));
		});

		for (var i = 0; i < n; i++) {
			if (rows[i + 1])
				this.node.replaceChild(trows[i], rows[i + 1]);
			else
				this.node.appendChild(trows[i]);
		}

		while (rows[++n])
			this.node.removeChild(rows[n]);

		if (placeholder && this.node.firstElementChild === this.node.lastElementChild) {
			var trow = this.node.appendChild(E('tr', { 'class': 'tr placeholder' })),
			    td = trow.appendChild(E('td', { 'class': 'td' }, [ placeholder ]));

			td.setAttribute('colspan', headings.length);
		}

		return this.node;
	},

	render: function() {
		return this.node;
	},

	initFromMarkup: function(node) {
		this.node = node;
		this.options = {};
		this.id = node.id;
	},

	deriveSortKey: function(value, index) {
		if (Array.isArray(value))
			return value[0];
		if (L.dom.elem(value))
			return (value.getAttribute('data-value') || value.innerText || '').trim();
		return (value != null) ? String(value).trim() : '';
	},

	getActiveSortState: function() {
		if (this.sortState)
			return this.sortState;

		var page = document.body.getAttribute('data-page') || 'page',
		    key = page + '.' + this.id,
		    state = L.session.getLocalData('tablesort');

		if (L.isObject(state) && Array.isArray(state[key]))
			return state[key];

		return null;
	},

	setActiveSortState: function(index, descending) {
		this.sortState = [ index, descending ];

		var page = document.body.getAttribute('data-page') || 'page',
		    key = page + '.' + this.id,
		    state = L.session.getLocalData('tablesort');

		if (!L.isObject(state))
			state = {};

		state[key] = this.sortState;

		L.session.setLocalData('tablesort', state);
	},

	handleSort: function(ev) {
		if (!ev.target.matches('th[data-sortable-row]'))
			return;

		var index = Array.prototype.indexOf.call(ev.currentTarget.children, ev.target),
		    sorting = this.getActiveSortState(),
		    descending = (sorting && sorting[0] == index) ? !sorting[1] : false;

		ev.currentTarget.querySelectorAll('th').forEach(function(th) {
			th.removeAttribute('data-sort-direction');
		});

		ev.target.setAttribute('data-sort-direction', descending ? 'desc' : 'asc');

		this.setActiveSortState(index, descending);
		this.update(this.data || [], this.placeholder);
	}
});

/* ------------------------------------------------------------------------ */
/* Menu tree                                                                */

var UIMenu = L.Class.singleton({
	load: function() {
		if (this.menu == null)
			this.menu = L.Request.get(L.url('admin/menu'), { cache: true }).then(function(res) {
				if (!res.ok)
					L.raise('Error', 'Unable to load the menu: HTTP error %d', res.status);
				return res.json();
			});

		return Promise.resolve(this.menu);
	},

	flushCache: function() {
		this.menu = null;
	},

	getChildren: function(node) {
		var children = [];

		if (node == null)
			return children;

		for (var k in node.children) {
			if (!node.children.hasOwnProperty(k))
				continue;

			if (!node.children[k].satisfied)
				continue;

			if (!node.children[k].hasOwnProperty('title'))
				continue;

			var subnode = Object.assign(node.children[k], { name: k });

			if (L.isObject(subnode.action) && subnode.action.path != null &&
			    (subnode.action.type == 'alias' || subnode.action.type == 'rewrite')) {
				var root = this.menu, path = subnode.action.path.split('/');

				if (L.isObject(root) && typeof(root.then) != 'function') {
					for (var i = 0; root != null && i < path.length; i++)
						root = L.isObject(root.children) ? root.children[path[i]] : null;

					if (root)
						subnode = Object.assign({}, subnode, { children: root.children });
				}
			}

			children.push(subnode);
		}

		return children.sort(function(a, b) {
			var wA = a.order || 1000,
			    wB = b.order || 1000;

			if (wA != wB)
				return wA - wB;

			return L.naturalCompare(a.name, b.name);
		});
	}
});

/* ------------------------------------------------------------------------ */
/* Change management                                                        */

/* Confirmation requests, while applying and then waiting for a rollback,
 * go at most once a second, counted from the start of the last one. */
var confirmStarted = null;

function nextTry() {
	return (confirmStarted == null) ? 0 : Math.max(1000 - (Date.now() - confirmStarted), 0);
}

var UIChanges = L.Class.singleton({
	init: function() {
		if (!L.env.sessionid)
			return;

		return vek.changes().then(L.bind(this.renderChangeIndicator, this));
	},

	setIndicator: function(n) {
		if (n > 0) {
			UI.prototype.showIndicator('vek-changes',
				'%s: %d'.format(_('Unsaved Changes'), n),
				L.bind(this.displayChanges, this));
		}
		else {
			UI.prototype.hideIndicator('vek-changes');
		}
	},

	renderChangeIndicator: function(changes) {
		var n_changes = 0;

		for (var config in changes)
			if (changes.hasOwnProperty(config))
				n_changes += changes[config].length;

		this.changes = changes;
		this.setIndicator(n_changes);
	},

	changeTemplates: {
		'add-3':      '<ins>vek add %0 <strong>%3</strong> # =%2</ins>',
		'set-3':      '<ins>vek set %0.<strong>%2</strong>=%3</ins>',
		'set-4':      '<var><ins>vek set %0.%2.%3=<strong>%4</strong></ins></var>',
		'remove-2':   '<del>vek del %0.<strong>%2</strong></del>',
		'remove-3':   '<var><del>vek del %0.%2.<strong>%3</strong></del></var>',
		'order-3':    '<var>vek reorder %0.%2=<strong>%3</strong></var>',
		'list-add-4': '<var><ins>vek add_list %0.%2.%3=<strong>%4</strong></ins></var>',
		'list-del-4': '<var><del>vek del_list %0.%2.%3=<strong>%4</strong></del></var>',
		'rename-3':   '<var>vek rename %0.%2=<strong>%3</strong></var>',
		'rename-4':   '<var>vek rename %0.%2.%3=<strong>%4</strong></var>'
	},

	displayChanges: function() {
		var list = E('div', { 'class': 'vek-change-list' }),
		    dlg = UI.prototype.showModal(_('Configuration') + ' / ' + _('Changes'), [
				E('div', { 'class': 'cbi-section' }, [
					E('strong', _('Legend:')),
					E('div', { 'class': 'vek-change-legend' }, [
						E('div', { 'class': 'vek-change-legend-label' }, [
							E('ins', '\xa0'), ' ', _('Section added') ]),
						E('div', { 'class': 'vek-change-legend-label' }, [
							E('del', '\xa0'), ' ', _('Section removed') ]),
						E('div', { 'class': 'vek-change-legend-label' }, [
							E('var', {}, E('ins', '\xa0')), ' ', _('Option changed') ]),
						E('div', { 'class': 'vek-change-legend-label' }, [
							E('var', {}, E('del', '\xa0')), ' ', _('Option removed') ])]),
					E('br'), list,
					E('div', { 'class': 'right' }, [
						E('button', {
							'class': 'btn',
							'click': UI.prototype.hideModal
						}, [ _('Close') ]), ' ',
						new UIComboButton('0', {
							0: [ _('Save & Apply') ],
							1: [ _('Apply unchecked') ]
						}, {
							classes: {
								0: 'btn cbi-button cbi-button-positive important',
								1: 'btn cbi-button cbi-button-negative important'
							},
							click: L.bind(function(ev, mode) { this.apply(mode == '0'); }, this)
						}).render(), ' ',
						E('button', {
							'class': 'cbi-button cbi-button-reset',
							'click': L.bind(this.revert, this)
						}, [ _('Revert') ])])])
			]);

		for (var config in this.changes) {
			if (!this.changes.hasOwnProperty(config))
				continue;

			list.appendChild(E('h5', '# /etc/config/%s'.format(config)));

			for (var i = 0, added = null; i < this.changes[config].length; i++) {
				var chg = this.changes[config][i],
				    tpl = this.changeTemplates['%s-%d'.format(chg[0], chg.length)];

				if (!tpl)
					continue;

				/* every field of the change is device text: escape it */
				list.appendChild(E(tpl.replace(/%([01234])/g, function(m0, m1) {
					switch (m1) {
					case '0':
						return '%h'.format(config);

					case '2':
						if (added != null && chg[1] == added[0])
							return '@' + '%h'.format(added[1]) + '[-1]';
						else
							return '%h'.format(chg[1]);

					case '4':
						return "'%h'".format(String(chg[3]).replace(/'/g, "'\"'\"'"));

					default:
						return '%h'.format(chg[m1 - 1]);
					}
				})));

				if (chg[0] == 'add')
					added = [ chg[1], chg[2] ];
			}
		}

		list.appendChild(E('br'));
		dlg.classList.add('vek-dialog');
	},

	displayStatus: function(type, content) {
		if (type) {
			var message = UI.prototype.showModal('', '');

			message.classList.add('alert-message');
			DOMTokenList.prototype.add.apply(message.classList, type.split(/\s+/));

			if (content)
				L.dom.content(message, content);

			if (!this.was_polling) {
				this.was_polling = L.Request.poll.active();
				L.Request.poll.stop();
			}
		}
		else {
			UI.prototype.hideModal();

			if (this.was_polling)
				L.Request.poll.start();
		}
	},

	checkConnectivityAffected: function() {
		return L.resolveDefault(fs.exec_direct('/usr/libexec/velmor-peeraddr', null, 'json')).then(L.bind(function(info) {
			if (L.isObject(info) && Array.isArray(info.inbound_interfaces)) {
				for (var i = 0; i < info.inbound_interfaces.length; i++) {
					var iif = info.inbound_interfaces[i];

					for (var j = 0; this.changes && this.changes.network && j < this.changes.network.length; j++) {
						var chg = this.changes.network[j];

						if (chg[0] == 'set' && chg[1] == iif &&
						    ((chg[2] == 'disabled' && chg[3] == '1') || chg[2] == 'proto' || chg[2] == 'ipaddr' || chg[2] == 'netmask'))
							return iif;
					}
				}
			}

			return null;
		}, this));
	},

	rollback: function(checked) {
		if (checked) {
			this.displayStatus('warning spinning',
				E('p', _('Failed to confirm apply within %ds, waiting for rollback…')
					.format(L.env.apply_rollback)));

			var call = function(r) {
				if (r.status === 204) {
					UI.prototype.changes.displayStatus('warning', [
						E('h4', _('Configuration changes have been rolled back!')),
						E('p', _('The device could not be reached within %d seconds after applying the pending changes, which caused the configuration to be rolled back for safety reasons. If you believe that the configuration changes are correct nonetheless, perform an unchecked configuration apply. Alternatively, you can dismiss this warning and edit changes before attempting to apply again, or revert all pending changes to keep the currently working configuration state.').format(L.env.apply_rollback)),
						E('div', { 'class': 'right' }, [
							E('button', {
								'class': 'btn',
								'click': L.bind(UI.prototype.changes.displayStatus, UI.prototype.changes, false)
							}, [ _('Dismiss') ]), ' ',
							E('button', {
								'class': 'btn cbi-button-action important',
								'click': L.bind(UI.prototype.changes.revert, UI.prototype.changes)
							}, [ _('Revert changes') ]), ' ',
							E('button', {
								'class': 'btn cbi-button-negative important',
								'click': L.bind(UI.prototype.changes.apply, UI.prototype.changes, false)
							}, [ _('Apply unchecked') ])
						])
					]);

					return;
				}

				window.setTimeout(function() {
					confirmStarted = Date.now();
					L.Request.request(L.url('admin/vek/confirm'), {
						method: 'post',
						timeout: L.env.apply_timeout * 1000,
						query: { sessionid: L.env.sessionid, token: L.env.token }
					}).then(call, call.bind(null, { status: 0 }));
				}, nextTry());
			};

			call({ status: 0 });
		}
		else {
			this.displayStatus('warning', [
				E('h4', _('Device unreachable!')),
				E('p', _('Could not regain access to the device after applying the configuration changes. You might need to reconnect if you modified network related settings such as the IP address or wireless security credentials.'))
			]);
		}
	},

	confirm: function(checked, deadline, override_token) {
		var tt;
		var ts = Date.now();

		this.displayStatus('notice');

		if (override_token)
			this.confirm_auth = { token: override_token };

		confirmStarted = null;
		var call = function(r) {
			if (Date.now() >= deadline) {
				window.clearTimeout(tt);
				UI.prototype.changes.rollback(checked);
				return;
			}
			else if (r && (r.status === 200 || r.status === 204)) {
				document.dispatchEvent(new CustomEvent('vek-applied'));

				UI.prototype.changes.setIndicator(0);
				UI.prototype.changes.displayStatus('notice',
					E('p', _('Configuration changes applied.')));

				window.clearTimeout(tt);
				window.setTimeout(function() {
					window.location = window.location.href.split('#')[0];
				}, L.env.apply_display * 1000);

				return;
			}

			window.setTimeout(function() {
				confirmStarted = Date.now();
				L.Request.request(L.url('admin/vek/confirm'), {
					method: 'post',
					timeout: L.env.apply_timeout * 1000,
					query: UI.prototype.changes.confirm_auth
				}).then(call, call);
			}, nextTry());
		};

		var tick = function() {
			var now = Date.now();

			UI.prototype.changes.displayStatus('notice spinning',
				E('p', _('Applying configuration changes… %ds')
					.format(Math.max(Math.floor((deadline - Date.now()) / 1000), 0))));

			if (now >= deadline)
				return;

			tt = window.setTimeout(tick, 1000 - (now - ts));
			ts = now;
		};

		tick();

		/* wait a few seconds for the settings to become effective */
		window.setTimeout(call, Math.max(L.env.apply_holdoff * 1000 - ((ts + L.env.apply_rollback * 1000) - deadline), 1));
	},

	apply: function(checked) {
		this.displayStatus('notice spinning',
			E('p', _('Starting configuration apply…')));

		var precheck = checked ? this.checkConnectivityAffected() : Promise.resolve(null);

		return precheck.then(L.bind(function(affected) {
			if (affected == null)
				return this.doApply(checked);

			this.displayStatus(false);

			UI.prototype.showModal(_('Connectivity change'), [
				E('p', _('The network access to this device could be interrupted by changing settings of the "%h" interface.').format(affected)),
				E('p', _('If the IP address used to access this device is changed, you might need to reconnect manually within %d seconds or the changes will be rolled back.').format(L.env.apply_rollback)),
				E('div', { 'class': 'right' }, [
					E('button', { 'class': 'btn', 'click': UI.prototype.hideModal }, [ _('Cancel') ]), ' ',
					E('button', {
						'class': 'btn cbi-button-action important',
						'click': L.bind(function() { UI.prototype.hideModal(); this.doApply(true); }, this)
					}, [ _('Apply with revert after connectivity loss') ]), ' ',
					E('button', {
						'class': 'btn cbi-button-negative important',
						'click': L.bind(function() { UI.prototype.hideModal(); this.doApply(false); }, this)
					}, [ _('Apply and keep settings') ])
				])
			]);
		}, this));
	},

	doApply: function(checked) {
		this.displayStatus('notice spinning',
			E('p', _('Starting configuration apply…')));

		return L.Request.request(L.url('admin/vek', checked ? 'apply_rollback' : 'apply_unchecked'), {
			method: 'post',
			query: { sessionid: L.env.sessionid, token: L.env.token }
		}).then(function(r) {
			if (r.status === (checked ? 200 : 204)) {
				var tok = null; try { tok = r.json(); } catch(e) {}
				if (checked && tok !== null && typeof(tok) === 'object' && typeof(tok.token) === 'string')
					UI.prototype.changes.confirm_auth = tok;

				UI.prototype.changes.confirm(checked, Date.now() + L.env.apply_rollback * 1000);
			}
			else if (checked && r.status === 204) {
				UI.prototype.changes.displayStatus('notice',
					E('p', _('There are no changes to apply')));

				window.setTimeout(function() {
					UI.prototype.changes.displayStatus(false);
				}, L.env.apply_display * 1000);
			}
			else {
				UI.prototype.changes.displayStatus('warning',
					E('p', {}, L.dom.parse('<span>' + _('Apply request failed with status <code>%h</code>')
						.format(r.responseText || r.statusText || r.status) + '</span>')));

				window.setTimeout(function() {
					UI.prototype.changes.displayStatus(false);
				}, L.env.apply_display * 1000);
			}
		}, function(err) {
			UI.prototype.changes.displayStatus('warning', E('p', {}, [ err.message ]));
			window.setTimeout(function() {
				UI.prototype.changes.displayStatus(false);
			}, L.env.apply_display * 1000);
		});
	},

	revert: function() {
		this.displayStatus('notice spinning',
			E('p', _('Reverting configuration…')));

		return L.Request.request(L.url('admin/vek/revert'), {
			method: 'post',
			query: { sessionid: L.env.sessionid, token: L.env.token }
		}).then(function(r) {
			if (r.status === 200) {
				document.dispatchEvent(new CustomEvent('vek-reverted'));

				UI.prototype.changes.setIndicator(0);
				UI.prototype.changes.displayStatus('notice',
					E('p', _('Changes have been reverted.')));

				window.setTimeout(function() {
					window.location = window.location.href.split('#')[0];
				}, L.env.apply_display * 1000);
			}
			else {
				UI.prototype.changes.displayStatus('warning',
					E('p', {}, L.dom.parse('<span>' + _('Revert request failed with status <code>%h</code>')
						.format(r.statusText || r.status) + '</span>')));

				window.setTimeout(function() {
					UI.prototype.changes.displayStatus(false);
				}, L.env.apply_display * 1000);
			}
		});
	}
});

/* ------------------------------------------------------------------------ */
/* The module                                                               */

var UI = L.Class.extend({
	__init__: function() {
		modalDiv = document.body.appendChild(
			L.dom.create('div', { id: 'modal_overlay' },
				L.dom.create('div', { class: 'modal', role: 'dialog', 'aria-modal': true })));

		tooltipDiv = document.body.appendChild(
			L.dom.create('div', { class: 'cbi-tooltip' }));

		/* setup old aliases */
		L.showModal = this.showModal;
		L.hideModal = this.hideModal;
		L.showTooltip = this.showTooltip;
		L.hideTooltip = this.hideTooltip;
		L.itemlist = this.itemlist;

		document.addEventListener('mouseover', this.showTooltip.bind(this), true);
		document.addEventListener('mouseout', this.hideTooltip.bind(this), true);
		document.addEventListener('focus', this.showTooltip.bind(this), true);
		document.addEventListener('blur', this.hideTooltip.bind(this), true);

		document.addEventListener('velmor-loaded', this.tabs.init.bind(this.tabs));
		document.addEventListener('velmor-loaded', this.changes.init.bind(this.changes));
		document.addEventListener('vek-loaded', this.changes.init.bind(this.changes));
	},

	showModal: function(title, children /* , ... */) {
		var dlg = modalDiv.firstElementChild;

		dlg.setAttribute('class', 'modal');

		for (var i = 2; i < arguments.length; i++)
			dlg.classList.add(arguments[i]);

		L.dom.content(dlg, L.dom.create('h4', {}, title));
		L.dom.append(dlg, children);

		document.body.classList.add('modal-overlay-active');
		modalDiv.scrollTop = 0;
		modalDiv.focus();

		return dlg;
	},

	hideModal: function() {
		document.body.classList.remove('modal-overlay-active');
		modalDiv.blur();
	},

	cancelModal: function(ev) {
		if (ev.key == 'Escape') {
			var btn = modalDiv.querySelector('.right > button, .right > .btn');

			if (btn)
				btn.click();
		}
	},

	showTooltip: function(ev) {
		var target = ev.target && ev.target.closest ? ev.target.closest('[data-tooltip]') : null;

		if (!target)
			return;

		if (tooltipTimeout !== null) {
			window.clearTimeout(tooltipTimeout);
			tooltipTimeout = null;
		}

		var rect = target.getBoundingClientRect(),
		    x = rect.left + window.pageXOffset,
		    y = rect.top + rect.height + window.pageYOffset;

		tooltipDiv.className = 'cbi-tooltip';
		tooltipDiv.innerHTML = '▲ ';
		tooltipDiv.firstChild.data += target.getAttribute('data-tooltip');

		if (target.hasAttribute('data-tooltip-style'))
			tooltipDiv.classList.add(target.getAttribute('data-tooltip-style'));

		tooltipDiv.style.top = y + 'px';
		tooltipDiv.style.left = x + 'px';
		tooltipDiv.style.opacity = 1;

		tooltipDiv.dispatchEvent(new CustomEvent('tooltip-open', {
			bubbles: true,
			detail: { target: target }
		}));
	},

	hideTooltip: function(ev) {
		if (ev.target === tooltipDiv || ev.relatedTarget === tooltipDiv ||
		    tooltipDiv.contains(ev.target) || tooltipDiv.contains(ev.relatedTarget))
			return;

		if (tooltipTimeout !== null) {
			window.clearTimeout(tooltipTimeout);
			tooltipTimeout = null;
		}

		tooltipDiv.style.opacity = 0;
		tooltipTimeout = window.setTimeout(function() { tooltipDiv.removeAttribute('style'); }, 250);

		tooltipDiv.dispatchEvent(new CustomEvent('tooltip-close', { bubbles: true }));
	},

	addNotification: function(title, children /*, ... */) {
		var mc = document.querySelector('#maincontent') || document.body;
		var msg = E('div', {
			'class': 'alert-message fade-in',
			'style': 'display:flex',
			'transitionend': function(ev) {
				var node = ev.currentTarget;
				if (node.parentNode && node.classList.contains('fade-out'))
					node.parentNode.removeChild(node);
			}
		}, [
			E('div', { 'style': 'flex:10' }),
			E('div', { 'style': 'flex:1 1 auto; display:flex' }, [
				E('button', {
					'class': 'btn',
					'style': 'margin-left:auto; margin-top:auto',
					'click': function(ev) {
						L.dom.parent(ev.target, '.alert-message').classList.add('fade-out');
						var n = L.dom.parent(ev.target, '.alert-message');
						if (n && n.parentNode)
							n.parentNode.removeChild(n);
					}
				}, [ _('Dismiss') ])
			])
		]);

		if (title != null)
			L.dom.append(msg.firstElementChild, E('h4', {}, title));

		L.dom.append(msg.firstElementChild, children);

		for (var i = 2; i < arguments.length; i++)
			msg.classList.add(arguments[i]);

		mc.insertBefore(msg, mc.firstElementChild);

		return msg;
	},

	showIndicator: function(id, label, handler, style) {
		if (indicatorDiv == null) {
			indicatorDiv = document.body.querySelector('#indicators');

			if (indicatorDiv == null)
				return false;
		}

		var handlerFn = (typeof(handler) == 'function') ? handler : null,
		    indicatorElem = indicatorDiv.querySelector('span[data-indicator="%s"]'.format(id));

		if (indicatorElem == null) {
			var beforeElem = null;

			for (beforeElem = indicatorDiv.firstElementChild;
			     beforeElem != null;
			     beforeElem = beforeElem.nextElementSibling)
				if (beforeElem.getAttribute('data-indicator') > id)
					break;

			indicatorElem = indicatorDiv.insertBefore(E('span', {
				'data-indicator': id,
				'data-clickable': handlerFn ? true : null,
				'click': handlerFn
			}, ''), beforeElem);
		}

		if (label == indicatorElem.firstChild.data && style == indicatorElem.getAttribute('data-style'))
			return false;

		indicatorElem.firstChild.data = label;
		indicatorElem.setAttribute('data-style', (style == 'inactive') ? 'inactive' : 'active');
		return true;
	},

	hideIndicator: function(id) {
		var indicatorElem = indicatorDiv ? indicatorDiv.querySelector('span[data-indicator="%s"]'.format(id)) : null;

		if (indicatorElem == null)
			return false;

		indicatorDiv.removeChild(indicatorElem);
		return true;
	},

	itemlist: function(node, items, separators) {
		var children = [];

		if (!Array.isArray(separators))
			separators = [ separators || E('br') ];

		for (var i = 0; i < items.length; i += 2) {
			if (items[i + 1] !== null && items[i + 1] !== undefined) {
				var sep = separators[(i / 2) % separators.length],
				    cld = [];

				children.push(E('span', { class: 'nowrap' }, [
					items[i] ? E('strong', items[i] + ': ') : '',
					items[i + 1]
				]));

				if ((i + 2) < items.length)
					children.push(L.dom.elem(sep) ? sep.cloneNode(true) : sep);
			}
		}

		L.dom.content(node, children);

		return node;
	},

	tabs: L.Class.singleton({
		init: function() {
			var groups = [], prevGroup = null, currGroup = null;

			document.querySelectorAll('[data-tab]').forEach(function(tab) {
				var parent = tab.parentNode;

				if (L.dom.matches(tab, 'li') && L.dom.matches(parent, 'ul.cbi-tabmenu'))
					return;

				if (!parent.hasAttribute('data-tab-group'))
					parent.setAttribute('data-tab-group', groups.length);

				currGroup = +parent.getAttribute('data-tab-group');

				if (currGroup !== prevGroup) {
					prevGroup = currGroup;

					if (!groups[currGroup])
						groups[currGroup] = [];
				}

				groups[currGroup].push(tab);
			});

			for (var i = 0; i < groups.length; i++)
				this.initTabGroup(groups[i]);

			document.addEventListener('dependency-update', this.updateTabs.bind(this));

			this.updateTabs();
		},

		initTabGroup: function(panes) {
			if (typeof(panes) != 'object' || !('length' in panes) || panes.length === 0)
				return;

			var menu = E('ul', { 'class': 'cbi-tabmenu' }),
			    group = panes[0].parentNode,
			    groupId = +group.getAttribute('data-tab-group'),
			    selected = null;

			if (group.getAttribute('data-initialized') === 'true')
				return;

			for (var i = 0, pane; pane = panes[i]; i++) {
				var name = pane.getAttribute('data-tab'),
				    title = pane.getAttribute('data-tab-title'),
				    active = pane.getAttribute('data-tab-active') === 'true';

				menu.appendChild(E('li', {
					'style': this.isEmptyPane(pane) ? 'display:none' : null,
					'class': active ? 'cbi-tab' : 'cbi-tab-disabled',
					'data-tab': name
				}, E('a', {
					'href': '#',
					'click': this.switchTab.bind(this)
				}, [ title ])));

				if (active)
					selected = i;
			}

			group.parentNode.insertBefore(menu, group);

			if (selected === null) {
				selected = this.getActiveTabId(panes[0]);

				if (selected < 0 || selected >= panes.length || this.isEmptyPane(panes[selected])) {
					for (var i = 0; i < panes.length; i++) {
						if (!this.isEmptyPane(panes[i])) {
							selected = i;
							break;
						}
					}
				}

				menu.childNodes[selected].classList.add('cbi-tab');
				menu.childNodes[selected].classList.remove('cbi-tab-disabled');
				panes[selected].setAttribute('data-tab-active', 'true');

				this.setActiveTabId(panes[selected], selected);
			}

			requestAnimationFrame(L.bind(function(pane) {
				pane.dispatchEvent(new CustomEvent('cbi-tab-active', {
					detail: { tab: pane.getAttribute('data-tab') }
				}));
			}, this, panes[selected]));

			this.updateTabs(group);

			group.setAttribute('data-initialized', 'true');
		},

		isEmptyPane: function(pane) {
			return L.dom.isEmpty(pane, function(n) { return n.classList.contains('cbi-tab-descr'); });
		},

		getPathForPane: function(pane) {
			var path = [], node = null;

			for (node = pane ? pane.parentNode : null;
			     node != null && node.hasAttribute != null;
			     node = node.parentNode) {
				if (node.hasAttribute('data-tab'))
					path.unshift(node.getAttribute('data-tab'));
				else if (node.hasAttribute('data-section-id'))
					path.unshift(node.getAttribute('data-section-id'));
			}

			return path.join('/');
		},

		getActiveTabState: function() {
			var page = document.body.getAttribute('data-page'),
			    state = L.session.getLocalData('tab');

			if (L.isObject(state) && state.page === page && L.isObject(state.paths))
				return state;

			L.session.setLocalData('tab', null);

			return { page: page, paths: {} };
		},

		getActiveTabId: function(pane) {
			var path = this.getPathForPane(pane);
			return +this.getActiveTabState().paths[path] || 0;
		},

		setActiveTabId: function(pane, tabIndex) {
			var path = this.getPathForPane(pane),
			    state = this.getActiveTabState();

			state.paths[path] = tabIndex;

			return L.session.setLocalData('tab', state);
		},

		updateTabs: function(ev, root) {
			(root || document).querySelectorAll('[data-tab-title]').forEach(L.bind(function(pane) {
				var menu = pane.parentNode.previousElementSibling,
				    tab = menu ? menu.querySelector('[data-tab="%s"]'.format(pane.getAttribute('data-tab'))) : null,
				    n_errors = pane.querySelectorAll('.cbi-input-invalid').length;

				if (!menu || !tab)
					return;

				if (this.isEmptyPane(pane)) {
					tab.style.display = 'none';
					tab.classList.remove('flash');
				}
				else if (tab.style.display === 'none') {
					tab.style.display = '';
					requestAnimationFrame(function() { tab.classList.add('flash'); });
				}

				if (n_errors) {
					tab.setAttribute('data-errors', n_errors);
					tab.setAttribute('data-tooltip', _('%d invalid field(s)').format(n_errors));
					tab.setAttribute('data-tooltip-style', 'error');
				}
				else {
					tab.removeAttribute('data-errors');
					tab.removeAttribute('data-tooltip');
				}
			}, this));
		},

		switchTab: function(ev) {
			var tab = ev.target.parentNode,
			    name = tab.getAttribute('data-tab'),
			    menu = tab.parentNode,
			    group = menu.nextElementSibling,
			    groupId = +group.getAttribute('data-tab-group'),
			    index = 0;

			ev.preventDefault();

			if (!tab.classList.contains('cbi-tab-disabled'))
				return;

			menu.querySelectorAll('[data-tab]').forEach(function(tab) {
				tab.classList.remove('cbi-tab');
				tab.classList.remove('cbi-tab-disabled');
				tab.classList.add(
					tab.getAttribute('data-tab') === name ? 'cbi-tab' : 'cbi-tab-disabled');
			});

			group.childNodes.forEach(function(pane) {
				if (L.dom.matches(pane, '[data-tab]')) {
					if (pane.getAttribute('data-tab') === name) {
						pane.setAttribute('data-tab-active', 'true');
						pane.dispatchEvent(new CustomEvent('cbi-tab-active', { detail: { tab: name } }));
						UI.prototype.tabs.setActiveTabId(pane, index);
					}
					else {
						pane.setAttribute('data-tab-active', 'false');
					}

					index++;
				}
			});
		}
	}),

	uploadFile: function(path, progressStatusNode) {
		return new Promise(function(resolveFn, rejectFn) {
			UI.prototype.showModal(_('Uploading file…'), [
				E('p', _('Please select the file to upload.')),
				E('div', { 'style': 'display:flex' }, [
					E('div', { 'class': 'left', 'style': 'flex:1' }, [
						E('input', {
							type: 'file',
							style: 'display:none',
							change: function(ev) {
								var modal = L.dom.parent(ev.target, '.modal'),
								    body = modal.querySelector('p'),
								    upload = modal.querySelector('.cbi-button-action.important'),
								    file = ev.currentTarget.files[0];

								if (file == null)
									return;

								L.dom.content(body, [
									E('ul', {}, [
										E('li', {}, [ '%s: %s'.format(_('Name'), file.name.replace(/^.*[\\\/]/, '')) ]),
										E('li', {}, [ '%s: %.2mB'.format(_('Size'), file.size) ])
									])
								]);

								upload.disabled = false;
								upload.focus();
							}
						}),
						E('button', {
							'class': 'btn',
							'click': function(ev) {
								ev.target.previousElementSibling.click();
							}
						}, [ _('Browse…') ])
					]),
					E('div', { 'class': 'right', 'style': 'flex:1' }, [
						E('button', {
							'class': 'btn',
							'click': function() {
								UI.prototype.hideModal();
								rejectFn(new Error(_('Upload has been cancelled')));
							}
						}, [ _('Cancel') ]),
						' ',
						E('button', {
							'class': 'btn cbi-button-action important',
							'disabled': true,
							'click': function(ev) {
								var input = L.dom.parent(ev.target, '.modal').querySelector('input[type="file"]');

								if (!input.files[0])
									return;

								var progress = E('div', { 'class': 'cbi-progressbar', 'title': '0%' }, E('div', { 'style': 'width:0' }));

								UI.prototype.showModal(_('Uploading file…'), [ progress ]);

								var data = new FormData();

								data.append('sessionid', rpc.getSessionID());
								data.append('filename', path);
								data.append('filedata', input.files[0]);

								var filename = input.files[0].name;

								L.Request.post(L.env.cgi_base + '/cgi-upload', data, {
									timeout: 0,
									progress: function(pev) {
										var percent = (pev.loaded / pev.total) * 100;

										if (progressStatusNode)
											progressStatusNode.data = '%.2f%%'.format(percent);

										progress.setAttribute('title', '%.2f%%'.format(percent));
										progress.firstElementChild.style.width = '%.2f%%'.format(percent);
									}
								}).then(function(res) {
									var reply = null;

									/* A refusal (403, 413...) answers with text, not JSON:
									 * it must reject too, not leave the caller waiting. */
									try { reply = res.json(); } catch (e) { }

									UI.prototype.hideModal();

									if (!res.ok || !L.isObject(reply) || reply.failure) {
										var msg = (L.isObject(reply) && reply.message) ? reply.message
											: '%d %s'.format(res.status, res.statusText || '');
										UI.prototype.addNotification(null, E('p', _('Upload request failed: %s').format(msg)));
										rejectFn(new Error((L.isObject(reply) && reply.failure) ? reply.failure : msg));
									}
									else {
										reply.name = filename;
										resolveFn(reply);
									}
								}, function(err) {
									UI.prototype.hideModal();
									rejectFn(err);
								});
							}
						}, [ _('Upload') ])
					])
				])
			]);
		});
	},

	pingDevice: function(proto, ipaddr) {
		var target = '%s://%s%s?%s'.format(proto || 'http', ipaddr || window.location.host, L.resource('icons/loading.gif'), Math.random());

		return new Promise(function(resolveFn, rejectFn) {
			var img = new Image();

			img.onload = resolveFn;
			img.onerror = rejectFn;

			window.setTimeout(rejectFn, 1000);

			img.src = target;
		});
	},

	awaitReconnect: function(/* ... */) {
		var ipaddrs = arguments.length ? arguments : [ window.location.host ];

		window.setTimeout(L.bind(function() {
			L.Poll.add(L.bind(function() {
				var tasks = [], reachable = false;

				for (var i = 0; i < 2; i++)
					for (var j = 0; j < ipaddrs.length; j++)
						tasks.push(this.pingDevice(i ? 'https' : 'http', ipaddrs[j])
							.then(function(ev) { reachable = ev.target.src.replace(/^(https?:\/\/[^\/]+).*$/, '$1/'); }, function() {}));

				return Promise.all(tasks).then(function() {
					if (reachable) {
						L.Poll.stop();
						window.location = reachable;
					}
				});
			}, this));
		}, this), 5000);
	},

	addValidator: function(field, type, optional, vfunc /*, ... */) {
		if (type == null)
			return;

		var events = this.varargs(arguments, 3);
		if (events.length == 0)
			events.push('blur', 'keyup');

		try {
			var cbiValidator = validation.create(field, type, optional, vfunc),
			    validatorFn = cbiValidator.validate.bind(cbiValidator);

			for (var i = 0; i < events.length; i++)
				field.addEventListener(events[i], validatorFn);

			validatorFn();

			return validatorFn;
		}
		catch (e) { }
	},

	createHandlerFn: function(ctx, fn /*, ... */) {
		if (typeof(fn) == 'string')
			fn = ctx[fn];

		if (typeof(fn) != 'function')
			return null;

		var arg_offset = arguments.length - 2;

		return Function.prototype.bind.apply(function() {
			var t = arguments[arg_offset].currentTarget;

			t.classList.add('spinning');
			t.disabled = true;

			if (t.blur)
				t.blur();

			/* a failing handler has reported its error itself (a modal or
			 * a notification); it only ends up in the console here */
			Promise.resolve(fn.apply(ctx, arguments)).catch(function(err) {
				if (window.console && console.warn)
					console.warn(err);
			}).finally(function() {
				t.classList.remove('spinning');
				t.disabled = false;
			});
		}, this.varargs(arguments, 2, ctx));
	},

	instantiateView: function(path) {
		var className = 'view.%s'.format(path.replace(/\//g, '.'));

		return L.require(className).then(function(view) {
			if (!(view instanceof L.view))
				throw new TypeError('Loaded class %s is not a descendant of View'.format(className));

			return view;
		}).catch(function(err) {
			L.dom.content(document.querySelector('#view'), E('div', { 'class': 'alert-message error' }, [
				E('h4', {}, [ _('Unable to load the page') ]),
				E('pre', {}, [ err.message ])
			]));
			throw err;
		});
	},

	menu: UIMenu,

	Table: UITable,

	AbstractElement: UIElement,

	/* Widgets */
	Textfield: UITextfield,
	Textarea: UITextarea,
	Checkbox: UICheckbox,
	Select: UISelect,
	Dropdown: UIDropdown,
	DynamicList: UIDynamicList,
	Combobox: UICombobox,
	ComboButton: UIComboButton,
	Hiddenfield: UIHiddenfield,
	FileUpload: UIFileUpload
});

UI.prototype.changes = UIChanges;

return UI;
