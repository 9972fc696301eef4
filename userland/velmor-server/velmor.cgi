#!/usr/bin/env quorm
// The web interface's CGI program: one request from the environment and
// standard input, answered on standard output.

let http = require("velmor.http");
let dispatcher = require("velmor.dispatcher");

let req = http.request(getenv());
dispatcher.dispatch(req);
req.close();
