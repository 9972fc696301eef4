# Shell JSON library: a JSON document kept as a family of exported shell
# variables, all named with the prefix $JSON_PREFIX:
#   J_V, J_T<n>, J_A<n>   containers (top object, objects, arrays)
#   K_<c>  keys of c in order    U_<c>  parent of c    S_<c>  array counter
#   <c>_<k> value   T_<c>_<k> type   N_<c>_<k> original name (when the name
#   has characters other than letters, digits and "_")
# The wexl program converts JSON text into calls of these functions and the
# variables back into JSON text. Values never pass through eval: they are
# assigned from a variable reference, so any text is stored as it is.

_json_get_var() {
	# dest=${JSON_PREFIX}$2
	eval "$1=\"\${${JSON_PREFIX}$2}\""
}

_json_isset() {
	eval "[ -n \"\${${JSON_PREFIX}$1+x}\" ]"
}

_json_export() {
	local __jv_value="$2"
	eval "export -- \"${JSON_PREFIX}$1=\$__jv_value\""
}

_json_unset_list() {
	local __jv_n
	for __jv_n in "$@"; do
		unset "${JSON_PREFIX}${__jv_n}"
	done
}

_json_add_unset() {
	local __jv_list
	_json_get_var __jv_list JSON_UNSET
	_json_export JSON_UNSET "${__jv_list:+$__jv_list }$1"
}

_json_key() {
	# $1 = the key for name $2 (every other character becomes "_")
	eval "$1=\"\${2//[^a-zA-Z0-9_]/_}\""
}

_json_is_array() {
	case "$1" in
	J_A*) return 0 ;;
	esac
	return 1
}

# _json_add_generic type name value [container]
_json_add_generic() {
	local __jv_type="$1" __jv_name="$2" __jv_value="$3" __jv_cur="$4"
	local __jv_key __jv_keys __jv_seq

	[ -n "$__jv_cur" ] || _json_get_var __jv_cur JSON_CUR
	if _json_is_array "$__jv_cur"; then
		_json_get_var __jv_seq "S_$__jv_cur"
		__jv_key=$(( ${__jv_seq:-0} + 1 ))
		_json_export "S_$__jv_cur" "$__jv_key"
	else
		_json_key __jv_key "$__jv_name"
		if [ "$__jv_key" != "$__jv_name" ]; then
			_json_export "N_${__jv_cur}_${__jv_key}" "$__jv_name"
		fi
	fi

	_json_get_var __jv_keys "K_$__jv_cur"
	case " $__jv_keys " in
	*" $__jv_key "*) ;;
	*)
		_json_export "K_$__jv_cur" "${__jv_keys:+$__jv_keys }$__jv_key"
		_json_add_unset "${__jv_cur}_${__jv_key}"
		;;
	esac
	_json_export "${__jv_cur}_${__jv_key}" "$__jv_value"
	_json_export "T_${__jv_cur}_${__jv_key}" "$__jv_type"
}

# _json_add_table name type(object|array) prefix(T|A)
_json_add_table() {
	local __jv_cur __jv_seq __jv_new
	_json_get_var __jv_cur JSON_CUR
	_json_get_var __jv_seq JSON_SEQ
	__jv_seq=$(( ${__jv_seq:-0} + 1 ))
	_json_export JSON_SEQ "$__jv_seq"
	__jv_new="J_$3$__jv_seq"
	_json_add_generic "$2" "$1" "$__jv_new" "$__jv_cur"
	_json_export "U_$__jv_new" "$__jv_cur"
	_json_export "K_$__jv_new" ""
	[ "$3" = "A" ] && _json_export "S_$__jv_new" 0
	_json_add_unset "$__jv_new"
	_json_export JSON_CUR "$__jv_new"
}

_json_close_table() {
	local __jv_cur __jv_parent
	_json_get_var __jv_cur JSON_CUR
	_json_get_var __jv_parent "U_$__jv_cur"
	[ -n "$__jv_parent" ] && _json_export JSON_CUR "$__jv_parent"
	return 0
}

json_set_namespace() {
	[ -n "$2" ] && eval "$2=\"\$JSON_PREFIX\""
	JSON_PREFIX="$1"
}

json_cleanup() {
	local __jv_list __jv_n
	_json_get_var __jv_list JSON_UNSET
	for __jv_n in $__jv_list; do
		_json_unset_list "$__jv_n" "T_$__jv_n" "N_$__jv_n" "K_$__jv_n" "U_$__jv_n" "S_$__jv_n"
	done
	_json_unset_list K_J_V U_J_V S_J_V JSON_SEQ JSON_CUR JSON_UNSET
}

json_init() {
	json_cleanup
	_json_export JSON_SEQ 0
	_json_export JSON_CUR J_V
	_json_export K_J_V ""
}

json_add_object() { _json_add_table "$1" object T; }
json_close_object() { _json_close_table; }
json_add_array() { _json_add_table "$1" array A; }
json_close_array() { _json_close_table; }

json_add_string() { _json_add_generic string "$1" "$2"; }
json_add_int() { _json_add_generic int "$1" "$2"; }
json_add_boolean() { _json_add_generic boolean "$1" "$2"; }
json_add_double() { _json_add_generic double "$1" "$2"; }
json_add_null() { _json_add_generic null "$1" ""; }

# json_add_fields name[:type]=value ...
json_add_fields() {
	local __jv_f __jv_name __jv_type __jv_value
	for __jv_f in "$@"; do
		case "$__jv_f" in
		*=*) __jv_name="${__jv_f%%=*}"; __jv_value="${__jv_f#*=}" ;;
		*) __jv_name="$__jv_f"; __jv_value="" ;;
		esac
		case "$__jv_name" in
		*:*) __jv_type="${__jv_name#*:}"; __jv_name="${__jv_name%%:*}" ;;
		*) __jv_type=string ;;
		esac
		case "$__jv_type" in
		string|int|boolean|double) _json_add_generic "$__jv_type" "$__jv_name" "$__jv_value" ;;
		esac
	done
}

json_compact() {
	JSON_NONEWLINE=1
	JSON_INDENT=
}

json_pretty() {
	JSON_INDENT=1
	JSON_NONEWLINE=
}

json_load() {
	local __jv_cmds
	__jv_cmds="$(wexl -r "$1")" || return 1
	eval "$__jv_cmds"
}

json_load_file() {
	local __jv_cmds
	__jv_cmds="$(wexl -R "$1")" || return 1
	eval "$__jv_cmds"
}

json_dump() {
	if [ -n "$JSON_PREFIX" ]; then
		wexl "$@" -p "$JSON_PREFIX" ${JSON_NONEWLINE:+-n} ${JSON_INDENT:+-i} -w
	else
		wexl "$@" ${JSON_NONEWLINE:+-n} ${JSON_INDENT:+-i} -w
	fi
}

# json_get_type dest name
json_get_type() {
	local __jv_cur __jv_key
	_json_get_var __jv_cur JSON_CUR
	_json_key __jv_key "$2"
	_json_isset "T_${__jv_cur}_${__jv_key}" || return 1
	_json_get_var "$1" "T_${__jv_cur}_${__jv_key}"
}

# The container named by member $1 of the current container (or the
# current one itself without a name) into __jv_target.
_json_target_container() {
	local __jv_cur __jv_key __jv_type
	_json_get_var __jv_cur JSON_CUR
	if [ -z "$1" ]; then
		__jv_target="$__jv_cur"
		return 0
	fi
	_json_key __jv_key "$1"
	_json_get_var __jv_type "T_${__jv_cur}_${__jv_key}"
	case "$__jv_type" in
	object|array) _json_get_var __jv_target "${__jv_cur}_${__jv_key}" ;;
	*) return 1 ;;
	esac
}

# json_get_keys dest [name]
json_get_keys() {
	local __jv_target
	_json_target_container "$2" || return 1
	_json_get_var "$1" "K_$__jv_target"
}

# json_get_values dest [name]
json_get_values() {
	local __jv_target __jv_keys __jv_k __jv_v __jv_out=""
	_json_target_container "$2" || return 1
	_json_get_var __jv_keys "K_$__jv_target"
	for __jv_k in $__jv_keys; do
		_json_get_var __jv_v "${__jv_target}_${__jv_k}"
		__jv_out="${__jv_out:+$__jv_out }$__jv_v"
	done
	eval "$1=\"\$__jv_out\""
}

# json_get_var dest name [default]
# (its locals have their own names: dest may be a caller's local)
json_get_var() {
	local __jgv_cur __jgv_key __jgv_v
	_json_get_var __jgv_cur JSON_CUR
	_json_key __jgv_key "$2"
	if _json_isset "${__jgv_cur}_${__jgv_key}"; then
		_json_get_var __jgv_v "${__jgv_cur}_${__jgv_key}"
		[ -n "$__jgv_v" ] || __jgv_v="$3"
		eval "$1=\"\$__jgv_v\""
		return 0
	fi
	if [ -n "${3+x}" ]; then
		__jgv_v="$3"
		eval "$1=\"\$__jgv_v\""
		return 0
	fi
	return 1
}

# json_get_vars name[:default] ...
json_get_vars() {
	local __jv_a __jv_n
	for __jv_a in "$@"; do
		case "$__jv_a" in
		*:*) __jv_n="${__jv_a%%:*}"; json_get_var "$__jv_n" "$__jv_n" "${__jv_a#*:}" ;;
		*) json_get_var "$__jv_a" "$__jv_a" ;;
		esac
	done
}

# json_select name | .. | (empty: the top)
json_select() {
	local __jv_target="$1" __jv_type __jv_cur __jv_key
	if [ -z "$__jv_target" ]; then
		_json_export JSON_CUR J_V
		return 0
	fi
	if [ "$__jv_target" = ".." ]; then
		_json_close_table
		return 0
	fi
	json_get_type __jv_type "$__jv_target"
	case "$__jv_type" in
	object|array)
		_json_get_var __jv_cur JSON_CUR
		_json_key __jv_key "$__jv_target"
		_json_get_var __jv_cur "${__jv_cur}_${__jv_key}"
		_json_export JSON_CUR "$__jv_cur"
		return 0
		;;
	esac
	[ -n "$JSON_NO_WARNING" ] || \
		echo "WARNING: Variable '$__jv_target' does not exist or is not an array/object"
	return 1
}

# json_is_a name type
json_is_a() {
	local __jv_type
	json_get_type __jv_type "$1" || return 1
	[ "$__jv_type" = "$2" ]
}

# json_for_each_item function target [args]
json_for_each_item() {
	local __jv_fn="$1" __jv_t="$2" __jv_type __jv_target __jv_keys __jv_k __jv_v
	shift 2
	json_get_type __jv_type "$__jv_t" || return 1
	case "$__jv_type" in
	object|array)
		_json_target_container "$__jv_t" || return 1
		_json_get_var __jv_keys "K_$__jv_target"
		for __jv_k in $__jv_keys; do
			_json_get_var __jv_v "${__jv_target}_${__jv_k}"
			"$__jv_fn" "$__jv_v" "$__jv_k" "$@"
		done
		;;
	*)
		json_get_var __jv_v "$__jv_t"
		"$__jv_fn" "$__jv_v" "" "$@"
		;;
	esac
}
