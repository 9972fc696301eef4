'use strict';
'require ui';

/* Draws the theme's menus from the menu tree: the mode menu (top-level
 * categories), the main menu with drop-downs, and the tab menu. */

return L.Class.extend({
	__init__: function() {
		ui.menu.load().then(L.bind(this.render, this)).catch(function(err) {
			var topmenu = document.querySelector('#topmenu');
			if (topmenu)
				L.dom.content(topmenu, E('li', { 'class': 'error' }, [ err.message ]));
		});
	},

	render: function(tree) {
		var node = tree,
		    url = '',
		    path = L.env.dispatchpath || [];

		this.renderModeMenu(tree);

		if (path.length >= 3)
			for (var i = 0; i < 3 && node != null; i++) {
				node = node.children ? node.children[path[i]] : null;
				url = url + (url ? '/' : '') + path[i];
			}

		if (node != null && path.length >= 3)
			this.renderTabMenu(node, url);
	},

	renderTabMenu: function(tree, url, level) {
		var container = document.querySelector('#tabmenu'),
		    ul = E('ul', { 'class': 'tabs' }),
		    children = ui.menu.getChildren(tree),
		    activeNode = null,
		    path = L.env.dispatchpath || [];

		for (var i = 0; i < children.length; i++) {
			var isActive = (path[3 + (level || 0)] == children[i].name),
			    activeClass = isActive ? ' active' : '',
			    className = 'tabmenu-item-%s %s'.format(children[i].name, activeClass);

			ul.appendChild(E('li', { 'class': className }, [
				E('a', { 'href': L.url(url, children[i].name) }, [ _(children[i].title) ])
			]));

			if (isActive)
				activeNode = children[i];
		}

		if (ul.children.length == 0 || !container)
			return E([]);

		container.appendChild(ul);
		container.style.display = '';

		if (activeNode)
			this.renderTabMenu(activeNode, url + '/' + activeNode.name, (level || 0) + 1);

		return ul;
	},

	renderMainMenu: function(tree, url, level) {
		var l = (level || 0) + 1,
		    ul = E('ul', { 'class': level ? 'dropdown-menu' : 'nav' }),
		    children = ui.menu.getChildren(tree);

		if (children.length == 0 || l > 2)
			return E([]);

		for (var i = 0; i < children.length; i++) {
			var isActive = ((L.env.dispatchpath || [])[l] == children[i].name),
			    submenu = this.renderMainMenu(children[i], url + '/' + children[i].name, l),
			    hasChildren = submenu.children.length;

			ul.appendChild(E('li', { 'class': hasChildren ? 'dropdown' : '' }, [
				E('a', {
					'class': hasChildren ? 'menu' : null,
					'href': hasChildren ? '#' : L.url(url, children[i].name)
				}, [ _(children[i].title) ]),
				submenu
			]));

			if (isActive)
				ul.lastElementChild.classList.add('active');
		}

		if (ul.children.length == 0)
			return E([]);

		if (l == 1) {
			var container = document.querySelector('#topmenu');
			if (container) {
				L.dom.content(container, ul);
				container.style.display = '';
			}
		}

		return ul;
	},

	renderModeMenu: function(tree) {
		var menu = document.querySelector('#modemenu'),
		    children = ui.menu.getChildren(tree);

		for (var i = 0; i < children.length; i++) {
			var isActive = ((L.env.requestpath || []).length ? children[i].name == L.env.requestpath[0] : i == 0);

			if (menu)
				menu.appendChild(E('li', { 'class': isActive ? 'active' : null }, [
					E('a', { 'href': L.url(children[i].name) }, [ _(children[i].title) ])
				]));

			if (isActive)
				this.renderMainMenu(children[i], children[i].name);
		}

		if (menu && menu.children.length > 1)
			menu.style.display = '';
	}
});
