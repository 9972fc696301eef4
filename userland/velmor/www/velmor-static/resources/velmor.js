/*
 * Boot file of the web interface: the class system, the module loader, the
 * HTTP request layer with JSON-RPC batching, the poller, DOM helpers, the
 * per-tab client store and the base class of all pages.
 *
 * The page template creates the one instance: `L = new Velmor(env)`.
 */
(function(window, document, undefined) {
	'use strict';

	var env = {};

	/* ------------------------------------------------------------------ */
	/* Class system                                                        */

	var classIndex = Object.create(null);
	var classCount = 0;

	/* "tools.widgets" -> "ToolsWidgetsClass" */
	function displayName(name) {
		return String(name).replace(/(?:^|[. -])(\w)/g, function(m, c) {
			return c.toUpperCase();
		}).replace(/[. -]/g, '') + 'Class';
	}

	function describe(obj, key, value) {
		Object.defineProperty(obj, key, { value: value, writable: true, configurable: true, enumerable: false });
	}

	var superContext = Object.create(null);

	var Class = Object.assign(function() {}, {
		extend: function(properties) {
			var props = {
				__id__: { value: classCount },
				__base__: { value: this.prototype },
				__name__: { value: properties.__name__ || 'anonymous' + classCount++ }
			};

			var ClassConstructor = function() {
				if (!(this instanceof ClassConstructor))
					throw new TypeError('Constructor must not be called without "new"');

				if (Object.getPrototypeOf(this).hasOwnProperty('__init__')) {
					if (typeof(this.__init__) != 'function')
						throw new TypeError('Class __init__ member is not a function');

					this.__init__.apply(this, arguments);
				}
				else {
					this.super('__init__', arguments);
				}
			};

			for (var key in properties)
				if (!props[key] && properties.hasOwnProperty(key))
					props[key] = { value: properties[key], writable: true };

			ClassConstructor.prototype = Object.create(this.prototype, props);
			ClassConstructor.prototype.constructor = ClassConstructor;
			Object.assign(ClassConstructor, this);
			ClassConstructor.displayName = displayName(props.__name__.value);

			return ClassConstructor;
		},

		singleton: function(properties /*, ... */) {
			return Class.extend(properties)
				.instantiate(Class.prototype.varargs(arguments, 1));
		},

		instantiate: function(args) {
			return new (Function.prototype.bind.apply(this,
				Class.prototype.varargs(args, 0, null)))();
		},

		call: function(self, method) {
			if (typeof(this.prototype[method]) != 'function')
				throw new ReferenceError(method + ' is not defined in class');

			return this.prototype[method].apply(self, self.varargs(arguments, 1));
		},

		isSubclass: function(classValue) {
			return (classValue != null &&
			        typeof(classValue) == 'function' &&
			        classValue.prototype instanceof this);
		},

		prototype: {
			varargs: function(args, offset /*, ... */) {
				return Array.prototype.slice.call(arguments, 2)
					.concat(Array.prototype.slice.call(args, offset));
			},

			super: function(key, callArgs) {
				if (key == null)
					return null;

				var slotIdx = this.__id__ + '.' + key,
				    symStack = superContext[slotIdx],
				    protoCtx = null;

				/* Nested calls of the same method continue from where the
				 * outer call found its member. */
				for (protoCtx = Object.getPrototypeOf(symStack ? symStack[0] : Object.getPrototypeOf(this));
				     protoCtx != null && !protoCtx.hasOwnProperty(key);
				     protoCtx = Object.getPrototypeOf(protoCtx)) {}

				if (protoCtx == null)
					return null;

				var res = protoCtx[key];

				if (arguments.length > 1) {
					if (typeof(res) != 'function')
						throw new ReferenceError(key + ' is not a function in base class');

					if (typeof(callArgs) != 'object')
						callArgs = this.varargs(arguments, 1);

					if (symStack)
						symStack.unshift(protoCtx);
					else
						superContext[slotIdx] = [ protoCtx ];

					try {
						res = res.apply(this, callArgs);
					}
					finally {
						if (superContext[slotIdx].length > 1)
							superContext[slotIdx].shift();
						else
							delete superContext[slotIdx];
					}
				}

				return res;
			},

			toString: function() {
				var s = '[' + this.constructor.displayName + ']', f = true;
				for (var k in this) {
					if (this.hasOwnProperty(k)) {
						s += (f ? ' {\n' : '') + '  ' + k + ': ' + typeof(this[k]) + '\n';
						f = false;
					}
				}
				return s + (f ? '' : '}');
			}
		}
	});

	/* ------------------------------------------------------------------ */
	/* Requests                                                            */

	var Headers = Class.extend({
		__name__: 'Velmor.headers',
		__init__: function(xhr) {
			var hdrs = this.headers = {};
			(xhr.getAllResponseHeaders() || '').split(/\r\n/).forEach(function(line) {
				var m = /^([^:]+):(.*)$/.exec(line);
				if (m != null)
					hdrs[m[1].trim().toLowerCase()] = m[2].trim();
			});
		},
		has: function(name) { return this.headers.hasOwnProperty(String(name).toLowerCase()); },
		get: function(name) {
			var key = String(name).toLowerCase();
			return this.headers.hasOwnProperty(key) ? this.headers[key] : null;
		}
	});

	var Response = Class.extend({
		__name__: 'Velmor.response',
		__init__: function(xhr, url, duration, headers, content) {
			this.ok = (xhr.status >= 200 && xhr.status <= 299);
			this.status = xhr.status;
			this.statusText = xhr.statusText;
			this.headers = (headers != null) ? headers : new Headers(xhr);
			this.duration = duration;
			this.url = url;
			this.xhr = xhr;

			if (content instanceof (window.Blob || function() {})) {
				this.responseBlob = content;
				this.responseText = null;
			}
			else if (content != null && typeof(content) == 'object') {
				this.responseJSON = content;
				this.responseText = null;
			}
			else if (content != null) {
				this.responseText = String(content);
			}
			else {
				this.responseJSON = null;
				if (xhr.responseType == 'blob') {
					this.responseBlob = xhr.response;
					this.responseText = null;
				}
				else {
					this.responseText = xhr.responseText;
				}
			}
		},

		clone: function(content) {
			var copy = new Response(this.xhr, this.url, this.duration, this.headers, content);
			copy.ok = this.ok;
			copy.status = this.status;
			copy.statusText = this.statusText;
			return copy;
		},

		json: function() {
			if (this.responseJSON == null)
				this.responseJSON = JSON.parse(this.responseText);
			return this.responseJSON;
		},

		text: function() {
			if (this.responseText == null && this.responseJSON != null)
				this.responseText = JSON.stringify(this.responseJSON);
			return this.responseText;
		},

		blob: function() {
			return this.responseBlob;
		}
	});

	var requestQueue = [];

	function isQueueableRequest(opt) {
		if (!classes.rpc || typeof(classes.rpc.getBaseURL) != 'function')
			return false;
		if (opt.method != 'POST' || typeof(opt.content) != 'object' || opt.content === null)
			return false;
		if (opt.nobatch === true)
			return false;

		var rpcBaseURL = Request.expandURL(classes.rpc.getBaseURL());
		return (rpcBaseURL != null && opt.url.indexOf(rpcBaseURL) == 0);
	}

	function flushRequestQueue() {
		if (!requestQueue.length)
			return;

		var reqopt = Object.assign({}, requestQueue[0][0], { content: [], nobatch: true }),
		    batch = [];

		for (var i = 0; i < requestQueue.length; i++) {
			batch[i] = requestQueue[i];
			reqopt.content[i] = batch[i][0].content;
		}

		requestQueue.length = 0;

		Request.request(rpcBaseURL(), reqopt).then(function(reply) {
			var json = null, req = null;

			try { json = reply.json(); }
			catch (e) { }

			while ((req = batch.shift()) != null)
				if (Array.isArray(json) && json.length)
					req[2].call(reqopt, reply.clone(json.shift()));
				else
					req[1].call(reqopt, new Error('No related RPC reply'));
		}).catch(function(error) {
			var req = null;
			while ((req = batch.shift()) != null)
				req[1].call(reqopt, error);
		});
	}

	function rpcBaseURL() {
		return Request.expandURL(classes.rpc.getBaseURL());
	}

	function toQueryString(object) {
		var s = '';
		if (object == null)
			return s;
		for (var k in object) {
			if (!object.hasOwnProperty(k))
				continue;
			var v = object[k];
			s += (s.length ? '&' : '') + encodeURIComponent(k);
			if (v != null)
				s += '=' + encodeURIComponent(typeof(v) == 'object' ? JSON.stringify(v) : String(v));
		}
		return s;
	}

	var requestInterceptors = [];

	var Request = Class.singleton({
		__name__: 'Velmor.request',

		interceptors: requestInterceptors,

		expandURL: function(url) {
			if (!/^(?:[^/]+:)?\/\//.test(url))
				url = location.protocol + '//' + location.host + url;
			return url;
		},

		request: function(target, options) {
			var state = { xhr: new XMLHttpRequest(), url: this.expandURL(target), start: Date.now() },
			    opt = Object.assign({}, options, state),
			    content = null,
			    contenttype = null,
			    callback = this.handleReadyStateChange;

			return new Promise(function(resolveFn, rejectFn) {
				opt.xhr.onreadystatechange = callback.bind(opt, resolveFn, rejectFn);
				opt.method = String(opt.method || 'GET').toUpperCase();

				if ('query' in opt) {
					var q = toQueryString(opt.query);
					if (q.length) {
						if (opt.method == 'GET' || opt.method == 'HEAD' || opt.method == 'OPTIONS') {
							opt.url += ((/\?/).test(opt.url) ? '&' : '?') + q;
						}
						else if (opt.content == null) {
							content = q;
							contenttype = 'application/x-www-form-urlencoded';
						}
					}
				}

				if (!opt.cache)
					opt.url += ((/\?/).test(opt.url) ? '&' : '?') + (new Date()).getTime();

				if (isQueueableRequest(opt)) {
					requestQueue.push([opt, rejectFn, resolveFn]);
					window.requestAnimationFrame(flushRequestQueue);
					return;
				}

				if ('username' in opt && 'password' in opt)
					opt.xhr.open(opt.method, opt.url, true, opt.username, opt.password);
				else
					opt.xhr.open(opt.method, opt.url, true);

				opt.xhr.responseType = opt.responseType || 'text';

				if ('overrideMimeType' in opt.xhr)
					opt.xhr.overrideMimeType('application/octet-stream');

				if ('timeout' in opt)
					opt.xhr.timeout = +opt.timeout;

				if ('credentials' in opt)
					opt.xhr.withCredentials = !!opt.credentials;

				if (opt.content != null) {
					switch (typeof(opt.content)) {
					case 'function':
						content = opt.content(opt.xhr);
						break;

					case 'object':
						if (typeof(window.FormData) == 'function' && opt.content instanceof window.FormData) {
							content = opt.content;
						}
						else {
							content = JSON.stringify(opt.content);
							contenttype = 'application/json';
						}
						break;

					default:
						content = String(opt.content);
					}
				}

				if ('headers' in opt)
					for (var header in opt.headers)
						if (opt.headers.hasOwnProperty(header)) {
							if (header.toLowerCase() != 'content-type')
								opt.xhr.setRequestHeader(header, opt.headers[header]);
							else
								contenttype = opt.headers[header];
						}

				if ('progress' in opt && 'upload' in opt.xhr)
					opt.xhr.upload.addEventListener('progress', opt.progress);

				if (contenttype != null)
					opt.xhr.setRequestHeader('Content-Type', contenttype);

				try {
					opt.xhr.send(content);
				}
				catch (e) {
					rejectFn.call(opt, e);
				}
			});
		},

		handleReadyStateChange: function(resolveFn, rejectFn, ev) {
			var xhr = this.xhr,
			    duration = Date.now() - this.start;

			if (xhr.readyState !== 4)
				return;

			if (xhr.status === 0 && xhr.statusText === '') {
				if (duration >= this.timeout)
					rejectFn.call(this, new Error('XHR request timed out'));
				else
					rejectFn.call(this, new Error('XHR request aborted by browser'));
			}
			else {
				var response = new Response(xhr, xhr.responseURL || this.url, duration);

				Promise.all(requestInterceptors.map(function(fn) { return fn(response); }))
					.then(resolveFn.bind(this, response))
					.catch(rejectFn.bind(this));
			}
		},

		get: function(url, options) {
			return this.request(url, Object.assign({ method: 'GET' }, options));
		},

		post: function(url, data, options) {
			return this.request(url, Object.assign({ method: 'POST', content: data }, options));
		},

		addInterceptor: function(interceptorFn) {
			if (typeof(interceptorFn) == 'function')
				requestInterceptors.push(interceptorFn);
			return interceptorFn;
		},

		removeInterceptor: function(interceptorFn) {
			var oldlen = requestInterceptors.length, i = oldlen;
			while (i--)
				if (requestInterceptors[i] === interceptorFn)
					requestInterceptors.splice(i, 1);
			return (requestInterceptors.length < oldlen);
		},

		poll: {
			add: function(interval, url, options, callback) {
				if (isNaN(interval) || interval <= 0)
					throw new TypeError('Invalid poll interval');

				var ival = interval >>> 0,
				    opts = Object.assign({}, options, { timeout: ival * 1000 - 5 });

				var fn = function() {
					return Request.request(url, opts).then(function(res) {
						if (!Poll.active())
							return;

						var res_json = null;
						try { res_json = res.json(); }
						catch (err) {}

						callback(res, res_json, res.duration);
					});
				};

				return (Poll.add(fn, ival) ? fn : null);
			},

			remove: function(entry) { return Poll.remove(entry); },
			start: function() { return Poll.start(); },
			stop: function() { return Poll.stop(); },
			active: function() { return Poll.active(); }
		}
	});

	/* ------------------------------------------------------------------ */
	/* Poller                                                              */

	var Poll = Class.singleton({
		__name__: 'Velmor.poll',

		queue: [],

		add: function(fn, interval) {
			if (interval == null || interval <= 0)
				interval = env.pollinterval || null;

			if (isNaN(interval) || typeof(fn) != 'function')
				throw new TypeError('Invalid argument to Velmor.poll.add()');

			for (var i = 0; i < this.queue.length; i++)
				if (this.queue[i].fn === fn)
					return false;

			var e = { r: true, i: interval >>> 0, fn: fn };

			this.queue.push(e);

			if (this.tick != null && !this.active())
				this.start();

			return true;
		},

		remove: function(entry) {
			if (typeof(entry) != 'function')
				throw new TypeError('Invalid argument to Velmor.poll.remove()');

			var len = this.queue.length;

			for (var i = len; i > 0; i--)
				if (this.queue[i - 1].fn === entry)
					this.queue.splice(i - 1, 1);

			if (!this.queue.length && this.stop())
				this.tick = 0;

			return (this.queue.length != len);
		},

		start: function() {
			if (this.active())
				return false;

			this.tick = 0;

			if (this.queue.length) {
				this.timer = window.setInterval(this.step, 1000);
				this.step();
				document.dispatchEvent(new CustomEvent('poll-start'));
			}

			return true;
		},

		stop: function() {
			if (!this.active())
				return false;

			document.dispatchEvent(new CustomEvent('poll-stop'));
			window.clearInterval(this.timer);
			delete this.timer;
			delete this.tick;
			return true;
		},

		step: function() {
			for (var i = 0, e = null; (e = Poll.queue[i]) != null; i++) {
				if ((Poll.tick % e.i) != 0)
					continue;

				/* An entry whose previous run has not settled is skipped. */
				if (!e.r)
					continue;

				e.r = false;

				Promise.resolve(e.fn()).finally((function() { this.r = true; }).bind(e));
			}

			Poll.tick = (Poll.tick + 1) % Math.pow(2, 32);
		},

		active: function() {
			return (this.timer != null);
		}
	});

	/* ------------------------------------------------------------------ */
	/* DOM helpers                                                         */

	var dataRegistry = Object.create(null);

	var dom = Class.singleton({
		__name__: 'Velmor.dom',

		elem: function(e) {
			return (e != null && typeof(e) == 'object' && 'nodeType' in e);
		},

		parse: function(s) {
			var elem;
			try {
				var domParser = new DOMParser();
				elem = domParser.parseFromString(s, 'text/html').body.firstChild;
			}
			catch (e) {}
			if (!elem) {
				var tmp = document.createElement('div');
				tmp.innerHTML = s;
				elem = tmp.firstChild;
			}
			return elem || null;
		},

		matches: function(node, selector) {
			var m = this.elem(node) ? node.matches || node.msMatchesSelector : null;
			return m ? m.call(node, selector) : false;
		},

		parent: function(node, selector) {
			if (this.elem(node) && node.closest)
				return node.closest(selector);

			while (this.elem(node))
				if (this.matches(node, selector))
					return node;
				else
					node = node.parentNode;

			return null;
		},

		append: function(node, children) {
			if (!this.elem(node))
				return null;

			if (Array.isArray(children)) {
				for (var i = 0; i < children.length; i++)
					if (this.elem(children[i]))
						node.appendChild(children[i]);
					else if (children !== null && children !== undefined)
						node.appendChild(document.createTextNode('' + children[i]));

				return node.lastChild;
			}
			else if (typeof(children) === 'function') {
				return this.append(node, children(node));
			}
			else if (this.elem(children)) {
				return node.appendChild(children);
			}
			else if (children !== null && children !== undefined) {
				/* Plain values become text: device-supplied strings never
				 * turn into markup. */
				node.appendChild(document.createTextNode('' + children));
				return node.lastChild;
			}

			return null;
		},

		content: function(node, children) {
			if (!this.elem(node))
				return null;

			var dataNodes = node.querySelectorAll('[data-idref]');
			for (var i = 0; i < dataNodes.length; i++)
				delete dataRegistry[dataNodes[i].getAttribute('data-idref')];

			while (node.firstChild)
				node.removeChild(node.firstChild);

			return this.append(node, children);
		},

		attr: function(node, key, val) {
			if (!this.elem(node))
				return null;

			var attr = null;

			if (typeof(key) === 'object' && key !== null)
				attr = key;
			else if (typeof(key) === 'string')
				attr = {}, attr[key] = val;

			for (key in attr) {
				if (!attr.hasOwnProperty(key) || attr[key] == null)
					continue;

				switch (typeof(attr[key])) {
				case 'function':
					node.addEventListener(key, attr[key]);
					break;

				case 'object':
					node.setAttribute(key, JSON.stringify(attr[key]));
					break;

				default:
					node.setAttribute(key, attr[key]);
				}
			}
		},

		create: function() {
			var html = arguments[0],
			    attr = arguments[1],
			    data = arguments[2],
			    elem;

			if (!(attr instanceof Object) || Array.isArray(attr) || this.elem(attr))
				data = attr, attr = null;

			if (Array.isArray(html)) {
				elem = document.createDocumentFragment();
				for (var i = 0; i < html.length; i++)
					elem.appendChild(this.create(html[i]));
			}
			else if (this.elem(html)) {
				elem = html;
			}
			else if (html.charCodeAt(0) === 60) {
				elem = this.parse(html);
			}
			else {
				elem = document.createElement(html);
			}

			if (!elem)
				return null;

			this.attr(elem, attr);
			this.append(elem, data);

			return elem;
		},

		data: function(node, key, val) {
			if (!node || !node.getAttribute)
				return null;

			var id = node.getAttribute('data-idref');

			/* clear all data */
			if (arguments.length > 1 && key == null) {
				if (id != null) {
					node.removeAttribute('data-idref');
					val = dataRegistry[id];
					delete dataRegistry[id];
					return val;
				}
				return null;
			}
			/* clear a key */
			else if (arguments.length > 2 && key != null && val == null) {
				if (id != null) {
					val = dataRegistry[id][key];
					delete dataRegistry[id][key];
					return val;
				}
				return null;
			}
			/* set a key */
			else if (arguments.length > 2 && key != null && val != null) {
				if (id == null) {
					do { id = Math.floor(Math.random() * 0xffffffff).toString(16); }
					while (id in dataRegistry);

					node.setAttribute('data-idref', id);
					dataRegistry[id] = {};
				}
				return (dataRegistry[id][key] = val);
			}
			/* get all data */
			else if (arguments.length == 1) {
				return (id != null) ? dataRegistry[id] : null;
			}
			/* get a key */
			else if (arguments.length == 2) {
				return (id != null && dataRegistry[id]) ? dataRegistry[id][key] : null;
			}

			return null;
		},

		bindClassInstance: function(node, inst) {
			if (!(inst instanceof Class))
				Velmor.prototype.error('TypeError', 'Argument must be a class instance');
			return this.data(node, '_class', inst);
		},

		findClassInstance: function(node) {
			var inst = null;
			do {
				inst = this.data(node, '_class');
				node = node.parentNode;
			}
			while (!(inst instanceof Class) && node != null);
			return inst;
		},

		callClassMethod: function(node, method /*, ... */) {
			var inst = this.findClassInstance(node);
			if (inst == null || typeof(inst[method]) != 'function')
				return null;
			return inst[method].apply(inst, inst.varargs(arguments, 2));
		},

		isEmpty: function(node, ignoreFn) {
			for (var child = node.firstElementChild; child != null; child = child.nextElementSibling)
				if (!child.classList.contains('hidden') && (!ignoreFn || !ignoreFn(child)))
					return false;
			return true;
		}
	});

	/* ------------------------------------------------------------------ */
	/* Client session store                                                */

	var session = Class.singleton({
		__name__: 'Velmor.session',
		__init__: function() {},

		getID: function() {
			return env.sessionid || '00000000000000000000000000000000';
		},

		getToken: function() {
			return env.token || null;
		},

		getLocalData: function(key) {
			try {
				var sid = this.getID(),
				    item = 'velmor-session-store',
				    data = JSON.parse(window.sessionStorage.getItem(item));

				if (!Velmor.prototype.isObject(data) || !data.hasOwnProperty(sid)) {
					data = {};
					data[sid] = {};
				}

				if (key != null)
					return data[sid].hasOwnProperty(key) ? data[sid][key] : null;

				return data[sid];
			}
			catch (e) {
				return (key != null) ? null : {};
			}
		},

		setLocalData: function(key, value) {
			if (key == null)
				return false;

			try {
				var sid = this.getID(),
				    item = 'velmor-session-store',
				    data = JSON.parse(window.sessionStorage.getItem(item));

				if (!Velmor.prototype.isObject(data) || !data.hasOwnProperty(sid)) {
					data = {};
					data[sid] = {};
				}

				if (value != null)
					data[sid][key] = value;
				else
					delete data[sid][key];

				window.sessionStorage.setItem(item, JSON.stringify(data));
				return true;
			}
			catch (e) {
				return false;
			}
		}
	});

	/* ------------------------------------------------------------------ */
	/* Views                                                               */

	var View = Class.extend({
		__name__: 'Velmor.view',

		__init__: function() {
			var vp = document.getElementById('view');

			dom.content(vp, E('div', { 'class': 'spinning' }, _('Loading view…')));

			return Promise.resolve(this.load())
				.then(Velmor.prototype.bind(this.render, this))
				.then(Velmor.prototype.bind(function(nodes) {
					var vp = document.getElementById('view');

					dom.content(vp, nodes);
					dom.append(vp, this.addFooter());
				}, this)).catch(function(err) {
					/* the page shows what went wrong instead of staying blank */
					var vp = document.getElementById('view');

					dom.content(vp, E('div', { 'class': 'alert-message error' }, [
						E('h4', {}, [ err.name || _('Runtime error') ]),
						E('pre', {}, [ err.message ])
					]));

					if (window.console && console.error)
						console.error(err);
				});
		},

		load: function() {},
		render: function() {},

		handleSave: function(ev) {
			var tasks = [];

			document.getElementById('maincontent')
				.querySelectorAll('.cbi-map').forEach(function(map) {
					tasks.push(dom.callClassMethod(map, 'save'));
				});

			return Promise.all(tasks);
		},

		handleSaveApply: function(ev, mode) {
			return this.handleSave(ev).then(function() {
				classes.ui.changes.apply(mode == '0');
			});
		},

		handleReset: function(ev) {
			var tasks = [];

			document.getElementById('maincontent')
				.querySelectorAll('.cbi-map').forEach(function(map) {
					tasks.push(dom.callClassMethod(map, 'reset'));
				});

			return Promise.all(tasks);
		},

		addFooter: function() {
			var footer = E([]),
			    vp = document.getElementById('view'),
			    hasmap = false,
			    readonly = true;

			vp.querySelectorAll('.cbi-map').forEach(function(map) {
				var m = dom.findClassInstance(map);
				if (m) {
					hasmap = true;
					if (!m.readonly)
						readonly = false;
				}
			});

			if (!hasmap)
				readonly = !Velmor.prototype.hasViewPermission();

			var saveApplyBtn = this.handleSaveApply ? new classes.ui.ComboButton('0', {
				0: [ _('Save & Apply') ],
				1: [ _('Apply unchecked') ]
			}, {
				classes: {
					0: 'btn cbi-button cbi-button-apply important',
					1: 'btn cbi-button cbi-button-negative important'
				},
				click: classes.ui.createHandlerFn(this, 'handleSaveApply'),
				disabled: readonly || null
			}).render() : E([]);

			if (this.handleSaveApply || this.handleSave || this.handleReset) {
				footer.appendChild(E('div', { 'class': 'cbi-page-actions' }, [
					saveApplyBtn, ' ',
					this.handleSave ? E('button', {
						'class': 'cbi-button cbi-button-save',
						'click': classes.ui.createHandlerFn(this, 'handleSave'),
						'disabled': readonly || null
					}, [ _('Save') ]) : '', ' ',
					this.handleReset ? E('button', {
						'class': 'cbi-button cbi-button-reset',
						'click': classes.ui.createHandlerFn(this, 'handleReset'),
						'disabled': readonly || null
					}, [ _('Reset') ]) : ''
				]));
			}

			return footer;
		}
	});

	/* ------------------------------------------------------------------ */
	/* Module loader                                                       */

	var classes = Object.create(null);
	var dummyElem = null,
	    domParser = null,
	    originalCBIInit = null,
	    rpcBaseURLPromise = null,
	    sysFeatures = null,
	    preloadClasses = null;

	/* The leading string statements of a module: "require x [as y]" and
	 * "use strict"; the first other string or code ends the list. */
	function scanRequires(source) {
		var deps = [], i = 0, n = source.length;

		for (;;) {
			/* blanks, ";" and comments */
			for (;;) {
				while (i < n && /[\s;]/.test(source.charAt(i)))
					i++;
				if (source.substr(i, 2) == '//') {
					while (i < n && source.charAt(i) != '\n')
						i++;
				}
				else if (source.substr(i, 2) == '/*') {
					var end = source.indexOf('*/', i + 2);
					i = (end < 0) ? n : end + 2;
				}
				else {
					break;
				}
			}

			var q = source.charAt(i);
			if (q != '"' && q != '\'')
				break;

			var s = '', j = i + 1, closed = false;
			for (; j < n; j++) {
				var c = source.charAt(j);
				if (c == '\\') {
					s += source.charAt(++j);
				}
				else if (c == q) {
					closed = true;
					break;
				}
				else if (c == '\n') {
					break;
				}
				else {
					s += c;
				}
			}

			if (!closed)
				break;

			var m = /^require[ \t]+(\S+)(?:[ \t]+as[ \t]+([a-zA-Z_]\S*))?$/.exec(s);
			if (m) {
				deps.push({ name: m[1], as: m[2] || m[1].replace(/[^a-zA-Z0-9_]/g, '_') });
			}
			else if (s != 'use strict') {
				break;
			}

			i = j + 1;
		}

		return deps;
	}

	var Velmor = Class.extend({
		__name__: 'Velmor',

		__init__: function(setenv) {
			var scripts = document.querySelectorAll('script[src]');

			for (var i = 0; i < scripts.length; i++) {
				var m = (scripts[i].getAttribute('src') || '').match(/^(.*)\/velmor\.js(?:\?v=([^?]+))?$/);
				if (m) {
					setenv.base_url = m[1];
					setenv.resource_version = m[2];
					break;
				}
			}

			if (setenv.base_url == null)
				this.error('InternalError', 'Cannot find url of velmor.js');

			setenv.cgi_base = String(setenv.scriptname || '').replace(/\/[^\/]+$/, '');

			Object.assign(env, setenv);

			var domReady = new Promise(function(resolveFn) {
				if (document.readyState !== 'loading')
					resolveFn();
				else
					document.addEventListener('DOMContentLoaded', resolveFn);
			});

			originalCBIInit = window.cbi_init;
			window.cbi_init = function() {};

			return Promise.all([
				domReady,
				this.require('ui'),
				this.require('rpc'),
				this.require('form'),
				this.probeRPCBaseURL()
			]).then(this.setupDOM.bind(this)).catch(this.error);
		},

		/* Errors */

		raise: function(type, fmt /*, ...*/) {
			var e = null,
			    msg = fmt ? String.prototype.format.apply(fmt, this.varargs(arguments, 2)) : null,
			    stack = null;

			if (type instanceof Error) {
				e = type;
				if (msg)
					e.message = msg + ': ' + e.message;
			}
			else {
				try { throw new Error('stacktrace'); }
				catch (e2) { stack = (e2.stack || '').split(/\n/).slice(3).join('\n'); }

				if (window[type] && window[type] instanceof Function && window[type].prototype instanceof Error) {
					e = new window[type](msg || 'Unspecified error');
				}
				else {
					e = new Error(msg || 'Unspecified error');
					e.name = type;
				}
				if (stack)
					e.stack = e.name + ': ' + e.message + '\n' + stack;
			}

			if (window.console && console.debug)
				console.debug(e);

			throw e;
		},

		error: function(type, fmt /*, ...*/) {
			try {
				Velmor.prototype.raise.apply(Velmor.prototype, Array.prototype.slice.call(arguments));
			}
			catch (e) {
				if (!e.reported) {
					if (classes.ui)
						classes.ui.addNotification(e.name || _('Runtime error'),
							E('pre', {}, e.message), 'danger');
					else
						dom.content(document.querySelector('#maincontent'),
							E('pre', { 'class': 'alert-message error' }, e.message));

					e.reported = true;
				}

				throw e;
			}
		},

		bind: function(fn, self /*, ... */) {
			return Function.prototype.bind.apply(fn, this.varargs(arguments, 2, self));
		},

		require: function(name, from) {
			var L = this, url = null, from_ = from || [];

			/* Class already loaded or being loaded. */
			if (classes[name] != null) {
				if (from_.indexOf(name) != -1)
					L.raise('DependencyError',
						'Circular dependency: class "%s" depends on "%s"',
						name, from_.join('" which depends on "'));

				return Promise.resolve(classes[name]);
			}

			url = '%s/%s.js%s'.format(env.base_url, name.replace(/\./g, '/'),
				(env.resource_version ? '?v=' + env.resource_version : ''));
			from_ = [ name ].concat(from_);

			var compileClass = function(res) {
				if (!res.ok)
					L.raise('NetworkError',
						'HTTP error %d while loading class file "%s"', res.status, url);

				var source = res.text(),
				    requirematch = scanRequires(source),
				    depends = [],
				    args = '';

				for (var i = 0; i < requirematch.length; i++) {
					depends.push(L.require(requirematch[i].name, from_));
					args += ', ' + requirematch[i].as;
				}

				return Promise.all(depends).then(function(instances) {
					var _factory, _class;

					try {
						_factory = eval(
							'(function(window, document, L%s) { %s })\n\n//# sourceURL=%s\n'
								.format(args, source, res.url));
					}
					catch (error) {
						L.raise('SyntaxError', '%s\n  in %s:%s',
							error.message, res.url, error.lineNumber || '?');
					}

					_factory.displayName = displayName(name + 'ClassFactory');
					_class = _factory.apply(_factory, [window, document, L].concat(instances));

					if (!Class.isSubclass(_class))
						L.raise('TypeError', '"%s" factory yields invalid constructor', name);

					if (/^Anonymous\d*Class$/.test(_class.displayName))
						_class.displayName = displayName(name);

					var ptr = L,
					    parts = name.split(/\./),
					    instance = new _class();

					for (var i = 0; ptr && i < parts.length - 1; i++)
						ptr = ptr[parts[i]] = ptr[parts[i]] || {};

					if (ptr)
						ptr[parts[i]] = instance;

					classes[name] = instance;

					return instance;
				});
			};

			/* Keep the promise in the registry while it loads so that
			 * dependency cycles are found. */
			classes[name] = Request.get(url, { cache: true }).then(compileClass);

			/* A failed load is forgotten so that it can be retried. */
			classes[name].catch(function() { delete classes[name]; });

			return classes[name];
		},

		/* DOM setup */

		probeRPCBaseURL: function() {
			if (rpcBaseURLPromise == null) {
				var stored = session.getLocalData('rpcBaseURL');

				if (stored != null)
					rpcBaseURLPromise = Promise.resolve(stored);
				else
					rpcBaseURLPromise = Request.post(env.qobipath, {
						'jsonrpc': '2.0',
						'id': 'init',
						'method': 'list'
					}, { nobatch: true }).then(function(res) {
						return res.status == 200 ? env.qobipath : Velmor.prototype.url('admin/qobi');
					}, function() {
						return Velmor.prototype.url('admin/qobi');
					}).then(function(url) {
						session.setLocalData('rpcBaseURL', url);
						return url;
					});
			}

			return rpcBaseURLPromise;
		},

		probeSystemFeatures: function() {
			if (sysFeatures == null)
				sysFeatures = session.getLocalData('features');

			if (!this.isObject(sysFeatures)) {
				sysFeatures = classes.rpc.declare({
					object: 'velmor',
					method: 'getFeatures',
					expect: { '': {} }
				})().then(function(features) {
					session.setLocalData('features', features);
					sysFeatures = features;
					return features;
				});
			}

			return Promise.resolve(sysFeatures);
		},

		probePreloadClasses: function() {
			if (preloadClasses == null)
				preloadClasses = session.getLocalData('preload');

			if (!Array.isArray(preloadClasses)) {
				preloadClasses = this.resolveDefault(classes.rpc.declare({
					object: 'file',
					method: 'list',
					params: [ 'path' ],
					expect: { 'entries': [] }
				})(this.fspath(this.resource(), 'preload')), []).then(function(entries) {
					var classes = [];

					for (var i = 0; i < entries.length; i++) {
						if (entries[i].type != 'file')
							continue;

						var m = entries[i].name.match(/(.+)\.js$/);
						if (m)
							classes.push('preload.%s'.format(m[1]));
					}

					session.setLocalData('preload', classes);
					preloadClasses = classes;
					return classes;
				});
			}

			return Promise.resolve(preloadClasses);
		},

		setupDOM: function(res) {
			var domEv = res[0],
			    uiClass = res[1],
			    rpcClass = res[2],
			    formClass = res[3],
			    rpcBaseURL = res[4];

			rpcClass.setBaseURL(rpcBaseURL);

			rpcClass.addInterceptor(function(msg, req) {
				if (!Velmor.prototype.isObject(msg) ||
				    !Velmor.prototype.isObject(msg.error) ||
				    msg.error.code != -32002)
					return;

				/* Without a login session (the login page) a refusal is
				 * no expiry. */
				if (!env.sessionid || !Velmor.prototype.isObject(req) ||
				    (req.object == 'session' && req.method == 'access'))
					return;

				return rpcClass.declare({
					'object': 'session',
					'method': 'access',
					'params': [ 'scope', 'object', 'function' ],
					'expect': { access: true }
				})('vek', 'velmor', 'read').then(function(granted) {
					if (!granted)
						Velmor.prototype.sessionExpired();
				}, function(err) {
					/* a session the server no longer knows may not even
					 * ask: the check itself is refused */
					if (err && /failed with error -32002:/.test(err.message))
						Velmor.prototype.sessionExpired();

					throw err;
				});
			});

			Request.addInterceptor(function(res) {
				var isDenied = false;

				if (res.status == 403 && res.headers.get('X-Velmor-Login-Required') == 'yes')
					isDenied = true;

				if (!isDenied || !env.sessionid)
					return;

				Velmor.prototype.sessionExpired();
			});

			document.addEventListener('poll-start', function(ev) {
				uiClass.showIndicator('poll-status', _('Refreshing'), function(ev) {
					Request.poll.active() ? Request.poll.stop() : Request.poll.start();
				});
			});

			document.addEventListener('poll-stop', function(ev) {
				uiClass.showIndicator('poll-status', _('Paused'), null, 'inactive');
			});

			return Promise.all([
				this.probeSystemFeatures(),
				this.probePreloadClasses()
			]).finally(Velmor.prototype.bind(function() {
				var tasks = [];

				if (Array.isArray(preloadClasses))
					for (var i = 0; i < preloadClasses.length; i++)
						tasks.push(this.require(preloadClasses[i]));

				return Promise.all(tasks);
			}, this)).finally(this.initDOM);
		},

		sessionExpired: function() {
			Poll.stop();

			classes.ui.showModal(_('Session expired'), [
				E('div', { 'class': 'alert-message warning' },
					_('A new login is required since the authentication session expired.')),
				E('div', { 'class': 'right' },
					E('button', {
						'class': 'btn primary',
						'click': function() {
							var loc = window.location;
							window.location = loc.protocol + '//' + loc.host + loc.pathname + loc.search;
						}
					}, _('Log in…')))
			]);

			Velmor.prototype.raise('SessionError', 'Login session is expired');
		},

		initDOM: function() {
			originalCBIInit && originalCBIInit();
			Poll.start();
			document.dispatchEvent(new CustomEvent('velmor-loaded'));
		},

		/* Environment and URLs */

		env: env,

		fspath: function(/* ... */) {
			var path = env.documentroot;

			for (var i = 0; i < arguments.length; i++)
				path += '/' + arguments[i];

			var p = path.replace(/\/+$/, '').replace(/\/+/g, '/').split(/\//),
			    res = [];

			for (var i = 0; i < p.length; i++)
				if (p[i] == '..')
					res.pop();
				else if (p[i] != '.')
					res.push(p[i]);

			return res.join('/');
		},

		path: function(prefix, parts) {
			var url = [ prefix || '' ];

			for (var i = 0; i < parts.length; i++)
				if (/^(?:[a-zA-Z0-9_.%,;-]+\/)*[a-zA-Z0-9_.%,;-]+$/.test(parts[i]))
					url.push('/', parts[i]);

			if (url.length === 1)
				url.push('/');

			return url.join('');
		},

		url: function() {
			return this.path(env.scriptname, arguments);
		},

		resource: function() {
			return this.path(env.resource, arguments);
		},

		media: function() {
			return this.path(env.media, arguments);
		},

		location: function() {
			return this.path(env.scriptname, env.requestpath);
		},

		/* Data helpers */

		isObject: function(val) {
			return (val != null && typeof(val) == 'object');
		},

		toArray: function(val) {
			if (val == null)
				return [];
			else if (Array.isArray(val))
				return val;
			else if (typeof(val) == 'object')
				return [ val ];

			var s = String(val).trim();

			if (s == '')
				return [];

			return s.split(/\s+/);
		},

		sortedKeys: function(obj, key, sortmode) {
			if (obj == null || typeof(obj) != 'object')
				return [];

			return Object.keys(obj).map(function(e) {
				var v = (key != null) ? obj[e][key] : e;

				switch (sortmode) {
				case 'addr':
					v = (v != null) ? v.replace(/(?:^|[.:])([0-9a-fA-F]{1,4})/g,
						function(m0, m1) { return ('000' + m1.toLowerCase()).substr(-4); }) : null;
					break;

				case 'num':
					v = (v != null) ? +v : null;
					break;
				}

				return [ e, v ];
			}).filter(function(e) {
				return (e[1] != null);
			}).sort(function(a, b) {
				if (sortmode == 'num')
					return a[1] - b[1];
				return Velmor.prototype.naturalCompare(a[1], b[1]);
			}).map(function(e) {
				return e[0];
			});
		},

		naturalCompare: (function() {
			var collator = (window.Intl && Intl.Collator)
				? new Intl.Collator(undefined, { numeric: true }) : null;

			return function(a, b) {
				if (collator)
					return collator.compare(a, b);
				return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
			};
		})(),

		sortedArray: function(val) {
			return this.toArray(val).sort(this.naturalCompare);
		},

		resolveDefault: function(value, defvalue) {
			return Promise.resolve(value).catch(function() { return defvalue; });
		},

		hasSystemFeature: function() {
			var ft = sysFeatures[arguments[0]];

			if (arguments.length == 2)
				return this.isObject(ft) ? ft[arguments[1]] : null;

			return (ft != null && ft != false);
		},

		hasViewPermission: function() {
			if (!this.isObject(env.nodespec) || !env.nodespec.satisfied)
				return null;

			return !env.nodespec.readonly;
		},

		/* Legacy form requests */

		get: function(url, args, cb) {
			return this.poll(null, url, args, cb, false);
		},

		post: function(url, args, cb) {
			return this.poll(null, url, args, cb, true);
		},

		poll: function(interval, url, args, cb, post) {
			if (interval !== null && interval <= 0)
				interval = env.pollinterval;

			var data = post ? { token: env.token } : null,
			    method = post ? 'POST' : 'GET';

			if (!/^(?:\/|\S+:\/\/)/.test(url))
				url = this.url(url);

			if (args != null)
				data = Object.assign(data || {}, args);

			if (interval !== null)
				return Request.poll.add(interval, url, { method: method, query: data }, cb);
			else
				return Request.request(url, { method: method, query: data })
					.then(function(res) {
						var json = null;
						if (/^application\/json\b/.test(res.headers.get('Content-Type')))
							try { json = res.json(); } catch(e) {}
						cb(res.xhr, json, res.duration);
					});
		},

		stop: function(entry) { return Poll.remove(entry); },
		halt: function() { return Poll.stop(); },
		run: function() { return Poll.start(); },

		dom: dom,
		view: View,
		Poll: Poll,
		Request: Request,
		Class: Class,
		session: session
	});

	/* ------------------------------------------------------------------ */
	/* Legacy request wrapper                                              */

	var XHR = Class.extend({
		__name__: 'Velmor.xhr',
		__init__: function() {
			if (window.console && console.debug)
				console.debug('Direct use XHR() is deprecated, please use L.Request instead');
		},

		_response: function(cb, res, json, duration) {
			if (this.active)
				cb(res, json, duration);
			delete this.active;
		},

		get: function(url, data, callback, timeout) {
			this.active = true;
			Velmor.prototype.get(url, data, this._response.bind(this, callback), timeout);
		},

		post: function(url, data, callback, timeout) {
			this.active = true;
			Velmor.prototype.post(url, data, this._response.bind(this, callback), timeout);
		},

		cancel: function() { delete this.active; },
		busy: function() { return (this.active === true); },
		abort: function() {},
		send_form: function() { Velmor.prototype.error('InternalError', 'Not implemented'); }
	});

	XHR.get = function() { return Velmor.prototype.get.apply(Velmor.prototype, arguments); };
	XHR.post = function() { return Velmor.prototype.post.apply(Velmor.prototype, arguments); };
	XHR.poll = function() { return Velmor.prototype.poll.apply(Velmor.prototype, arguments); };
	XHR.stop = Velmor.prototype.stop;
	XHR.halt = Velmor.prototype.halt;
	XHR.run = Velmor.prototype.run;
	XHR.running = Request.poll.active;

	/* ------------------------------------------------------------------ */
	/* String formatting: %s %d %f %x %X %o %b %h (HTML-escaped) %q (quoted)
	 * %t (time span) %m (metric size) %%, with optional width, precision
	 * and "-"/"0" flags. */

	var escapeHTML = function(s) {
		return String(s).replace(/[&<>"']/g, function(c) {
			return '&#' + c.charCodeAt(0) + ';';
		});
	};

	String.prototype.format = function() {
		var str = this, out = '', args = arguments, a = 0;
		var re = /^(([^%]*)%('.|0|\x20)?(-)?(\d+)?(\.\d+)?(%|b|c|d|u|f|o|s|x|X|q|h|j|t|m))/, m;

		for (;;) {
			m = re.exec(str);

			/* a "%" that starts no conversion stays as it is */
			if (m == null) {
				var pct = str.indexOf('%');
				if (pct < 0)
					break;
				out += str.substr(0, pct + 1);
				str = str.substr(pct + 1);
				continue;
			}

			var leftpart = m[2], pad = m[3], justify = m[4], minlen = m[5], precision = m[6], type = m[7];
			var subst = '';

			str = str.substr(m[1].length);
			out += leftpart;

			if (type == '%') {
				out += '%';
				continue;
			}

			var param = (a < args.length) ? args[a++] : null;

			if (pad && pad.charAt(0) == '\'')
				pad = pad.charAt(1);
			else if (!pad)
				pad = ' ';

			precision = precision ? Math.floor(+precision.substr(1)) : -1;

			switch (type) {
			case 'b': subst = Math.floor(+param || 0).toString(2); break;
			case 'c': subst = String.fromCharCode(+param || 0); break;
			case 'd': subst = (~~param).toFixed(0); break;
			case 'u': subst = (~~Math.abs(+param || 0)).toFixed(0); break;
			case 'f': subst = (precision > -1) ? ((+param || 0.0)).toFixed(precision) : (+param || 0.0); break;
			case 'o': subst = Math.floor(+param || 0).toString(8); break;
			case 's': subst = (param == null) ? '' : String(param); break;
			case 'x': subst = Math.floor(+param || 0).toString(16).toLowerCase(); break;
			case 'X': subst = Math.floor(+param || 0).toString(16).toUpperCase(); break;
			case 'h': subst = escapeHTML(param == null ? '' : param); break;
			case 'q': subst = JSON.stringify(param == null ? '' : String(param)); break;
			case 'j': subst = JSON.stringify(param); break;
			case 't':
				var td = 0, th = 0, tm = 0, ts = (+param || 0);
				if (ts > 59) { tm = Math.floor(ts / 60); ts = ts % 60; }
				if (tm > 59) { th = Math.floor(tm / 60); tm = tm % 60; }
				if (th > 23) { td = Math.floor(th / 24); th = th % 24; }
				subst = (td > 0) ? '%dd %dh %dm %ds'.format(td, th, tm, ts) : '%dh %dm %ds'.format(th, tm, ts);
				break;
			case 'm':
				/* the width is the unit step ("%1000.2m", "%1024.2m"; 1024
				 * when none is given), not a field width */
				var mf = precision > -1 ? precision : 2, units = [ '', 'K', 'M', 'G', 'T', 'P', 'E' ], i = 0,
				    val = +param || 0, div = +minlen > 1 ? +minlen : 1024;
				while (val >= div && i < units.length - 1) { val /= div; i++; }
				subst = val.toFixed(mf) + ' ' + units[i];
				minlen = null;
				break;
			}

			subst = String(subst);
			if (minlen && subst.length < +minlen) {
				var fill = new Array(+minlen - subst.length + 1).join(pad);
				subst = justify ? subst + fill : fill + subst;
			}

			out += subst;
		}

		return out + str;
	};

	String.prototype.nobr = function() {
		return this.replace(/[\s\n]+/g, '&#160;');
	};

	/* ------------------------------------------------------------------ */
	/* Translation: window.TR maps the hash of a text (and its context) to
	 * the translated text. */

	function sfh(s) {
		return window.Velmor.hash(s);
	}

	/* The key is the text with blanks collapsed, then, when given, the byte
	 * 0x01 and the context; plural forms add the byte 0x02 and the index. */
	function translationKey(s, c) {
		return String(s).trim().replace(/[ \t\n]+/g, ' ') + (c != null ? '\u0001' + c : '');
	}

	function translate(s, c) {
		var k = translationKey(s, c),
		    tr = window.TR;

		if (tr != null) {
			var v = tr[sfh(k)];
			if (v != null)
				return v;
		}

		return (s != null) ? String(s) : '';
	}

	function ntranslate(n, s, p, c) {
		var tr = window.TR;

		if (tr != null) {
			var idx = (tr.pluralIndex ? tr.pluralIndex(n) : (n != 1 ? 1 : 0)),
			    k = translationKey(s, c) + '\u0002' + idx,
			    v = tr[sfh(k)];
			if (v != null)
				return v;
		}

		return (n == 1) ? s : p;
	}

	/* SuperFastHash over the UTF-8 bytes of a text, initial value the byte
	 * length; 8 lower-case hex digits. */
	function utf8Bytes(s) {
		var bytes = [];
		s = String(s);
		for (var i = 0; i < s.length; i++) {
			var c = s.charCodeAt(i);
			if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
				var d = s.charCodeAt(i + 1);
				if (d >= 0xdc00 && d <= 0xdfff) {
					c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
					i++;
				}
			}
			if (c < 0x80) bytes.push(c);
			else if (c < 0x800) bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
			else if (c < 0x10000) bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
			else bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
		}
		return bytes;
	}

	function superFastHash(s) {
		var b = utf8Bytes(s), len = b.length, hash = len >>> 0, i = 0, tmp;
		var rem = len & 3;

		if (len <= 0)
			return '00000000';

		/* signed byte as the reference algorithm reads its tail */
		var sb = function(v) { return (v & 0x80) ? v - 256 : v; };

		for (var n = len >> 2; n > 0; n--) {
			hash = (hash + (b[i] | (b[i + 1] << 8))) >>> 0;
			tmp = (((b[i + 2] | (b[i + 3] << 8)) << 11) ^ hash) >>> 0;
			hash = (((hash << 16) >>> 0) ^ tmp) >>> 0;
			hash = (hash + (hash >>> 11)) >>> 0;
			i += 4;
		}

		switch (rem) {
		case 3:
			hash = (hash + (b[i] | (b[i + 1] << 8))) >>> 0;
			hash = (hash ^ (hash << 16)) >>> 0;
			hash = (hash ^ ((sb(b[i + 2]) << 18) >>> 0)) >>> 0;
			hash = (hash + (hash >>> 11)) >>> 0;
			break;
		case 2:
			hash = (hash + (b[i] | (b[i + 1] << 8))) >>> 0;
			hash = (hash ^ (hash << 11)) >>> 0;
			hash = (hash + (hash >>> 17)) >>> 0;
			break;
		case 1:
			hash = (hash + sb(b[i])) >>> 0;
			hash = (hash ^ (hash << 10)) >>> 0;
			hash = (hash + (hash >>> 1)) >>> 0;
			break;
		}

		hash = (hash ^ (hash << 3)) >>> 0;
		hash = (hash + (hash >>> 5)) >>> 0;
		hash = (hash ^ (hash << 4)) >>> 0;
		hash = (hash + (hash >>> 17)) >>> 0;
		hash = (hash ^ (hash << 25)) >>> 0;
		hash = (hash + (hash >>> 6)) >>> 0;

		return ('0000000' + hash.toString(16)).substr(-8);
	}

	Velmor.hash = superFastHash;
	Velmor.scanRequires = scanRequires;

	window.Velmor = Velmor;
	window.XHR = XHR;
	window._ = translate;
	window.N_ = ntranslate;
	window.E = function() { return dom.create.apply(dom, arguments); };

})(this, this.document);
