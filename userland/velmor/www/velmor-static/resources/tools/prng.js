'use strict';

/* A small deterministic generator: a 64-bit linear congruential generator
 * (multiplier 0x5851F42D4C957F2D, increment 1) whose outputs are the state's
 * upper 31 bits. Used for colours that must be the same on every page. */

var MULT = BigInt('0x5851F42D4C957F2D'),
    MASK = (BigInt(1) << BigInt(64)) - BigInt(1);

return L.Class.extend({
	__init__: function() {
		this.state = BigInt(0);
	},

	seed: function(n) {
		this.state = BigInt.asUintN(64, BigInt(Math.floor(+n || 0)) - BigInt(1));
	},

	int: function() {
		this.state = (this.state * MULT + BigInt(1)) & MASK;
		return Number(this.state >> BigInt(33));
	},

	/* get(): [0, 1); get(u): 1..u; get(l, u): l..u */
	get: function() {
		var r = this.int() / 2147483648;

		if (arguments.length == 0)
			return r;

		var l = 1, u;

		if (arguments.length == 1) {
			u = Math.floor(+arguments[0]);
		}
		else {
			l = Math.floor(+arguments[0]);
			u = Math.floor(+arguments[1]);
		}

		return l + Math.floor(r * (u - l + 1));
	},

	derive_color: function(string) {
		this.seed(parseInt(Velmor.hash(String(string)), 16));

		var r = this.get(128),
		    g = this.get(128),
		    min = 0,
		    max = 128;

		/* keep the sum of the three components' distance from white within
		 * 255 so that the colour stays light */
		if ((r + g) < 128)
			min = 128 - r - g;
		else
			max = 255 - r - g;

		var b = min + Math.floor(this.get() * (max - min));

		return '#%02x%02x%02x'.format(0xff - r, 0xff - g, 0xff - b);
	}
});
