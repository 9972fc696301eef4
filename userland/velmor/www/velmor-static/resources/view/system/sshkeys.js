'use strict';
'require ui';
'require fs';

/* The SSH authorized keys: a list with type, bit size and comment, keys
 * added by pasting or dropping a key file, deleted one by one. */

var KEYFILE = '/etc/dropbear/authorized_keys';

var isReadonlyView = !L.hasViewPermission() || null;

/* The length of an SSH wire string at offset `off` of a byte string. */
function wireLength(s, off) {
	return (s.charCodeAt(off) << 24 | s.charCodeAt(off + 1) << 16 | s.charCodeAt(off + 2) << 8 | s.charCodeAt(off + 3)) >>> 0;
}

/* A public key line: [options] type base64 [comment]. Returns
 * { type, bits, comment, options, src } or null. */
function decodeSSHPubKey(line) {
	var m = /^(?:(.+?)\s+)?((?:ssh|ecdsa|sk)-[a-z0-9@.-]+)\s+([A-Za-z0-9+\/]+=*)(?:\s+(.*))?$/.exec(String(line).trim());

	if (!m)
		return null;

	var raw;
	try { raw = atob(m[3]); } catch (e) { return null; }

	var tlen = wireLength(raw, 0);
	if (raw.length < 4 + tlen || raw.substr(4, tlen) != m[2])
		return null;

	var key = { options: m[1] || null, type: m[2], comment: m[4] || null, src: String(line).trim(), bits: null },
	    off = 4 + tlen;

	switch (m[2]) {
	case 'ssh-rsa':
		var elen = wireLength(raw, off);
		off += 4 + elen;
		var nlen = wireLength(raw, off);
		/* a leading zero byte keeps the modulus positive */
		key.bits = (nlen - (raw.charCodeAt(off + 4) == 0 ? 1 : 0)) * 8;
		key.name = 'RSA';
		break;
	case 'ssh-dss':
		var plen = wireLength(raw, off);
		key.bits = (plen - (raw.charCodeAt(off + 4) == 0 ? 1 : 0)) * 8;
		key.name = 'DSA';
		break;
	case 'ssh-ed25519':
	case 'sk-ssh-ed25519@openssh.com':
		key.bits = 256;
		key.name = 'EdDSA';
		break;
	default:
		var c = /^(?:sk-)?ecdsa-sha2-nistp(\d+)/.exec(m[2]);
		key.bits = c ? +c[1] : null;
		key.name = 'ECDSA';
	}

	return (raw.length >= off) ? key : null;
}

function renderKeyItem(pubkey) {
	return E('div', {
		'class': 'item',
		'click': isReadonlyView ? null : removeKey,
		'data-key': pubkey.src
	}, [
		E('strong', {}, [ pubkey.comment || _('Unnamed key') ]), E('br'),
		E('small', {}, [
			'%s, %s'.format(pubkey.type, pubkey.bits ? _('%d bit').format(pubkey.bits) : _('unknown size')),
			pubkey.options ? E([], [ ' / ', _('Options:'), ' ', E('code', {}, [ pubkey.options ]) ]) : ''
		])
	]);
}

function renderKeys(keys) {
	var list = document.querySelector('.cbi-dynlist');

	list.querySelectorAll('.item, .placeholder').forEach(function(n) { n.parentNode.removeChild(n) });

	keys.forEach(function(k) {
		var pk = decodeSSHPubKey(k);
		if (pk)
			list.insertBefore(renderKeyItem(pk), list.lastElementChild);
	});

	if (list.firstElementChild === list.lastElementChild)
		list.insertBefore(E('p', { 'class': 'placeholder' }, [ _('No public keys present yet.') ]), list.lastElementChild);
}

function saveKeys(keys) {
	return fs.write(KEYFILE, keys.join('\n') + '\n', 384 /* 0600 */)
		.then(renderKeys.bind(this, keys))
		.catch(function(e) { ui.addNotification(null, E('p', _('Unable to save contents: %s').format(e.message))) })
		.finally(ui.hideModal);
}

function currentKeys() {
	return Array.prototype.map.call(document.querySelectorAll('.cbi-dynlist .item'), function(n) {
		return n.getAttribute('data-key');
	});
}

function addKey(ev) {
	var input = document.querySelector('.cbi-dynlist input[type="text"]'),
	    key = input.value.trim(),
	    pubkey = decodeSSHPubKey(key),
	    keys = currentKeys();

	if (!key.length)
		return;

	if (keys.indexOf(key) != -1) {
		ui.addNotification(null, E('p', _('The given SSH public key has already been added.')));
	}
	else if (!pubkey) {
		ui.addNotification(null, E('p', _('The given SSH public key is invalid. Please supply proper public RSA, ED25519 or ECDSA keys.')));
	}
	else {
		ui.showModal(_('Add key'), E('div', { 'class': 'spinning' }, [ _('Saving keys…') ]));
		input.value = '';
		keys.push(key);
		return saveKeys(keys);
	}
}

function removeKey(ev) {
	var delkey = ev.currentTarget.getAttribute('data-key'),
	    pubkey = decodeSSHPubKey(delkey);

	ui.showModal(_('Delete key'), [
		E('div', _('Do you really want to delete the following SSH key?')),
		E('pre', {}, [ delkey ]),
		E('div', { 'class': 'right' }, [
			E('div', { 'class': 'btn', 'click': ui.hideModal }, [ _('Cancel') ]), ' ',
			E('div', {
				'class': 'btn cbi-button-negative',
				'click': function(ev) {
					var keys = currentKeys().filter(function(k) { return k != delkey });
					L.dom.content(ev.currentTarget.parentNode.parentNode, E('div', { 'class': 'spinning' }, [ _('Deleting key…') ]));
					return saveKeys(keys);
				}
			}, [ _('Delete key') ])
		])
	]);
}

function dragKey(ev) {
	ev.stopPropagation();
	ev.preventDefault();
	ev.dataTransfer.dropEffect = 'copy';
}

function dropKey(ev) {
	var file = ev.dataTransfer.files[0],
	    input = ev.currentTarget.querySelector('input[type="text"]'),
	    reader = new FileReader();

	if (file) {
		reader.onload = function(rev) {
			input.value = String(rev.target.result).split(/\n/)[0].trim();
			addKey(ev);
		};
		reader.readAsText(file);
	}

	ev.stopPropagation();
	ev.preventDefault();
}

function handleWindowDragDropIgnore(ev) {
	ev.preventDefault();
}

return L.view.extend({
	load: function() {
		return L.resolveDefault(fs.lines(KEYFILE), []);
	},

	render: function(keys) {
		var list = E('div', { 'class': 'cbi-dynlist', 'dragover': isReadonlyView ? null : dragKey, 'drop': isReadonlyView ? null : dropKey }, [
			E('div', { 'class': 'add-item' }, [
				E('input', {
					'class': 'cbi-input-text',
					'type': 'text',
					'placeholder': _('Paste or drag SSH key file…'),
					'keydown': function(ev) { if (ev.keyCode === 13) addKey(ev) },
					'disabled': isReadonlyView
				}),
				E('button', {
					'class': 'cbi-button',
					'click': ui.createHandlerFn(this, addKey),
					'disabled': isReadonlyView
				}, [ _('Add key') ])
			])
		]);

		keys.forEach(function(k) {
			var pk = decodeSSHPubKey(k);
			if (pk)
				list.insertBefore(renderKeyItem(pk), list.lastElementChild);
		});

		if (list.firstElementChild === list.lastElementChild)
			list.insertBefore(E('p', { 'class': 'placeholder' }, [ _('No public keys present yet.') ]), list.lastElementChild);

		window.addEventListener('dragover', handleWindowDragDropIgnore);
		window.addEventListener('drop', handleWindowDragDropIgnore);

		return E('div', {}, [
			E('h2', _('SSH-Keys')),
			E('div', { 'class': 'cbi-section-descr' }, [ _('Public keys allow for the passwordless SSH logins with a higher security compared to the use of plain passwords. In order to upload a new key to the device, paste a public key line or drag a ".pub" file into the input field.') ]),
			E('div', { 'class': 'cbi-section-node' }, list)
		]);
	},

	decodeSSHPubKey: decodeSSHPubKey,

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
