-- Wireshark dissector for the captures that `ecat-fwsim --trace-to-pcapng`
-- makes of an ecat-companion trace (-t): the messages between the program
-- and the device firmware on RPMsg endpoints 13 (process data) and 14
-- (handshake, NVM, MAC address).
--
-- Load it: copy it to ~/.local/lib/wireshark/plugins/ (or pass
-- -X lua_script:ecat_rpmsg.lua to tshark). It takes link type
-- LINKTYPE_USER0 (DLT 147), the converter's default. When that number is
-- taken locally, convert with --pcapng-link-type 147..162 and set
-- LINK_TYPE_USER below to match (0 for 147 ... 15 for 162), or leave it and
-- add an entry to Wireshark's DLT_USER table (Preferences, Protocols,
-- DLT_USER: "User N (DLT=147+N)", payload protocol "ecat_rpmsg").
--
-- Each packet: our 8-byte header (version 1, event, direction, 0, the
-- remote endpoint as a little-endian 32-bit word), then the message; a
-- run's header (event 8, endpoint 0) carries the header's text, at the
-- run's start.
--
-- Fields: ecat_rpmsg.pd.in.0 .. ecat_rpmsg.pd.in.9 are the words Linux
-- sends (LINUX_IN_0..9), ecat_rpmsg.pd.out.0 .. .9 those it receives
-- (LINUX_OUT_0..9); ecat_rpmsg.pd.linux_in and .linux_out match any of the
-- ten. The Source and Destination columns name the program
-- ("ecat-companion") and the endpoint ("ep13", "ep14").

local LINK_TYPE_USER = 0

local HEADER_SIZE = 8
-- How the columns call the program's end of the link.
local PROGRAM = "ecat-companion"
local PD_EPT, SERVICE_EPT = 13, 14

local proto = Proto("ecat_rpmsg", "ecat-companion RPMsg link")

local EVENTS = {
    [0] = "message", [1] = "hang-up", [2] = "open", [3] = "close", [4] = "open failed",
    [5] = "close failed", [6] = "send failed", [7] = "receive failed", [8] = "trace start",
}
local TRACE_START = 8
local DIRECTIONS = { [0] = "program to firmware", [1] = "firmware to program" }
local STATES = { [1] = "INIT", [2] = "PreOP", [4] = "SafeOP", [8] = "OP", [255] = "N/A" }
local NVM_OPS = { [0] = "read", [1] = "read reply", [2] = "write" }
local STATUS = { [0] = "done", [1] = "refused" }

local f = {
    version = ProtoField.uint8("ecat_rpmsg.version", "Header version"),
    event = ProtoField.uint8("ecat_rpmsg.event", "Event", base.DEC, EVENTS),
    direction = ProtoField.uint8("ecat_rpmsg.direction", "Direction", base.DEC, DIRECTIONS),
    endpoint = ProtoField.uint32("ecat_rpmsg.endpoint", "Remote endpoint"),
    kind = ProtoField.string("ecat_rpmsg.kind", "Message"),
    cmd = ProtoField.uint32("ecat_rpmsg.cmd", "Command"),
    linux_in = ProtoField.uint32("ecat_rpmsg.pd.linux_in", "Any LINUX_IN word"),
    linux_out = ProtoField.uint32("ecat_rpmsg.pd.linux_out", "Any LINUX_OUT word"),
    state = ProtoField.uint8("ecat_rpmsg.pd.state", "Device state", base.DEC, STATES),
    state_name = ProtoField.string("ecat_rpmsg.pd.state_name", "Device state name"),
    pd_reserved = ProtoField.bytes("ecat_rpmsg.pd.reserved", "Reserved"),
    selector = ProtoField.uint16("ecat_rpmsg.handshake.selector", "Selector"),
    device_type = ProtoField.string("ecat_rpmsg.handshake.type", "Device type"),
    device_version = ProtoField.string("ecat_rpmsg.handshake.version", "Device version"),
    hs_reserved = ProtoField.uint8("ecat_rpmsg.handshake.reserved", "Reserved"),
    nvm_op = ProtoField.uint8("ecat_rpmsg.nvm.op", "NVM operation", base.DEC, NVM_OPS),
    nvm_reserved = ProtoField.bytes("ecat_rpmsg.nvm.reserved", "Reserved"),
    nvm_offset = ProtoField.uint32("ecat_rpmsg.nvm.offset", "Offset"),
    nvm_length = ProtoField.uint32("ecat_rpmsg.nvm.length", "Length"),
    nvm_data = ProtoField.bytes("ecat_rpmsg.nvm.data", "Data"),
    mac = ProtoField.ether("ecat_rpmsg.mac", "MAC address"),
    status = ProtoField.uint32("ecat_rpmsg.status", "Status", base.DEC, STATUS),
    status_name = ProtoField.string("ecat_rpmsg.status_name", "Status name"),
    trace = ProtoField.string("ecat_rpmsg.trace", "Trace"),
}
-- One field per word, so that a filter or a column can name one:
-- ecat_rpmsg.pd.in.3 is LINUX_IN_3, ecat_rpmsg.pd.out.3 LINUX_OUT_3.
local in_words, out_words = {}, {}
for i = 0, 9 do
    in_words[i] = ProtoField.uint32("ecat_rpmsg.pd.in." .. i, "LINUX_IN_" .. i, base.HEX)
    out_words[i] = ProtoField.uint32("ecat_rpmsg.pd.out." .. i, "LINUX_OUT_" .. i, base.HEX)
    f["in" .. i] = in_words[i]
    f["out" .. i] = out_words[i]
end
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
proto.fields = field_list

local malformed = ProtoExpert.new("ecat_rpmsg.malformed", "Malformed message",
    expert.group.MALFORMED, expert.severity.ERROR)
local unknown = ProtoExpert.new("ecat_rpmsg.unknown", "Unknown command",
    expert.group.UNDECODED, expert.severity.WARN)
proto.experts = { malformed, unknown }

-- A fixed-width text field: up to its first zero byte, or the whole field.
local function text_of(range)
    local bytes = range:bytes()
    local chars = {}
    for i = 0, bytes:len() - 1 do
        local byte = bytes:get_index(i)
        if byte == 0 then break end
        chars[#chars + 1] = string.char(byte)
    end
    return table.concat(chars)
end

local function bad(tree, text)
    tree:add_proto_expert_info(malformed, text)
end

-- Each message kind: checks its size, adds its fields. Returns its name.
local function pd_request(m, tree)
    if m:len() ~= 44 then bad(tree, "a process-data request is 44 bytes, not " .. m:len()) return end
    for i = 0, 9 do
        tree:add_le(in_words[i], m(4 + 4 * i, 4))
        tree:add_le(f.linux_in, m(4 + 4 * i, 4)):set_hidden(true)
    end
end

local function pd_reply(m, tree)
    if m:len() ~= 48 then bad(tree, "a process-data reply is 48 bytes, not " .. m:len()) return end
    for i = 0, 9 do
        tree:add_le(out_words[i], m(4 + 4 * i, 4))
        tree:add_le(f.linux_out, m(4 + 4 * i, 4)):set_hidden(true)
    end
    local state = m(44, 1):uint()
    tree:add(f.state, m(44, 1))
    tree:add(f.state_name, m(44, 1), STATES[state] or ("state " .. state))
    tree:add(f.pd_reserved, m(45, 3))
end

local function handshake(m, tree)
    if m:len() ~= 58 then bad(tree, "a handshake is 58 bytes, not " .. m:len()) return end
    tree:add_le(f.selector, m(4, 2))
    tree:add(f.device_type, m(6, 42), text_of(m(6, 42)))
    tree:add(f.device_version, m(48, 9), text_of(m(48, 9)))
    tree:add(f.hs_reserved, m(57, 1))
end

local function nvm(m, tree, expected_op)
    if m:len() < 15 then bad(tree, "an NVM message has a 15-byte header, not " .. m:len() .. " bytes") return end
    local op = m(4, 1):uint()
    local length = m(11, 4):le_uint()
    tree:add(f.nvm_op, m(4, 1))
    tree:add(f.nvm_reserved, m(5, 2))
    tree:add_le(f.nvm_offset, m(7, 4))
    tree:add_le(f.nvm_length, m(11, 4))
    if not expected_op[op] then
        bad(tree, "NVM operation " .. op .. " does not come from this side")
        return
    end
    local data_size = op == 0 and 0 or length
    if length > 245 or m:len() ~= 15 + data_size then
        bad(tree, "an NVM " .. NVM_OPS[op] .. " of length " .. length .. " is " ..
            (length > 245 and "over the limit of 245" or (15 + data_size) .. " bytes, not " .. m:len()))
        return
    end
    if data_size > 0 then tree:add(f.nvm_data, m(15, data_size)) end
end

local function mac_request(m, tree)
    if m:len() < 8 then bad(tree, "a MAC request is at least 8 bytes, not " .. m:len()) end
end

local function mac_reply(m, tree)
    if m:len() ~= 10 then bad(tree, "a MAC reply is 10 bytes, not " .. m:len()) return end
    tree:add(f.mac, m(4, 6))
end

-- Which message a command word makes, by endpoint and direction
-- (0: the program's, 1: the firmware's).
local MESSAGES = {
    [PD_EPT] = {
        [0] = { [100] = { "pd request", pd_request } },
        [1] = { [101] = { "pd reply", pd_reply } },
    },
    [SERVICE_EPT] = {
        [0] = {
            [600] = { "handshake request", handshake },
            [401] = { "nvm read reply", function(m, t) nvm(m, t, { [1] = true }) end },
            [500] = { "mac reply", mac_reply },
        },
        [1] = {
            [600] = { "handshake reply", handshake },
            [401] = { "nvm request", function(m, t) nvm(m, t, { [0] = true, [2] = true }) end },
            [501] = { "mac request", mac_request },
        },
    },
}

local function dissect_message(m, tree, ept, direction)
    if m:len() < 4 then
        bad(tree, "a message of " .. m:len() .. " bytes is shorter than its command word")
        return "short message"
    end
    -- The program's 4-byte answers on the service endpoint are statuses.
    if ept == SERVICE_EPT and direction == 0 and m:len() == 4 then
        local value = m(0, 4):le_uint()
        tree:add_le(f.status, m(0, 4))
        local name = STATUS[value]
        if name == nil then
            bad(tree, "status " .. value .. " is neither done (0) nor refused (1)")
            name = tostring(value)
        end
        tree:add(f.status_name, m(0, 4), name)
        return "status " .. name
    end
    local cmd = m(0, 4):le_uint()
    tree:add_le(f.cmd, m(0, 4))
    local side = MESSAGES[ept] and MESSAGES[ept][direction]
    local entry = side and side[cmd]
    if entry == nil then
        tree:add_proto_expert_info(unknown, "command " .. cmd .. " is not one of this endpoint and direction")
        return "cmd " .. cmd
    end
    local name = entry[1]
    if name == "nvm request" and m:len() >= 5 then
        name = m(4, 1):uint() == 2 and "nvm write request" or "nvm read request"
    end
    entry[2](m, tree)
    return name
end

function proto.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "ECAT-RPMSG"
    local tree = root:add(proto, tvb())
    if tvb:len() < HEADER_SIZE then
        bad(tree, "shorter than the " .. HEADER_SIZE .. "-byte header")
        pinfo.cols.info = "malformed"
        return tvb:len()
    end
    local event = tvb(1, 1):uint()
    local direction = tvb(2, 1):uint()
    local ept = tvb(4, 4):le_uint()
    tree:add(f.version, tvb(0, 1))
    tree:add(f.event, tvb(1, 1))
    tree:add(f.direction, tvb(2, 1))
    tree:add_le(f.endpoint, tvb(4, 4))
    if tvb(0, 1):uint() ~= 1 then
        bad(tree, "header version " .. tvb(0, 1):uint() .. ", not 1")
    end
    local what
    local rest = tvb:len() - HEADER_SIZE
    -- The columns name the two ends: the program and the endpoint.
    local endpoint_name = "ep" .. ept
    if event == TRACE_START then
        pinfo.cols.src = PROGRAM
        pinfo.cols.dst = "trace"
    elseif direction == 1 then
        pinfo.cols.src = endpoint_name
        pinfo.cols.dst = PROGRAM
    else
        pinfo.cols.src = PROGRAM
        pinfo.cols.dst = endpoint_name
    end
    if event == TRACE_START then
        -- The header of a run of the trace: the zero of its lines' times.
        local text = rest > 0 and tvb(HEADER_SIZE, rest):string() or ""
        if rest > 0 then tree:add(f.trace, tvb(HEADER_SIZE, rest), text) else tree:add(f.trace, text) end
        pinfo.cols.info = "trace start: " .. text
        return tvb:len()
    end
    if event == 0 or event == 6 then
        local m = rest > 0 and tvb(HEADER_SIZE, rest):tvb() or ByteArray.new(""):tvb("empty message")
        what = dissect_message(m, tree, ept, direction)
        tree:add(f.kind, what)
        if event == 6 then what = what .. " (send failed)" end
    else
        what = EVENTS[event] or ("event " .. event)
        if EVENTS[event] == nil then bad(tree, "unknown event " .. event) end
        if rest > 0 then bad(tree, EVENTS[event] and (what .. " carries no message") or "") end
    end
    pinfo.cols.info = "ep" .. ept .. " " .. (direction == 0 and "tx" or "rx") .. " " .. what
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps["USER" .. LINK_TYPE_USER], proto)
