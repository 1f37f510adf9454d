-- One step of the real-DAW test, run by Ardour's headless Lua tool (ardour7-lua). daw_test.py
-- passes everything through MARLUNE_DAW_* variables and reads back the "MARLUNE key=value" lines.
--
--   create        a new session with one stereo track "Mix" (the driver then puts the file on it)
--   insert        insert the VST3 plug-in, save, export with its default stem (Vocals)
--   insert-lv2    the same with the LV2 plug-in, found by its URI (MARLUNE_DAW_LV2_URI), in a session
--                 of its own
--   bypass        export with the plug-in bypassed by the host
--   again         export once more as saved (Vocals)
--   instrumental  choose the stem "Instrumental", save, export
--   reopen        load the session saved with "Instrumental", report the stem, export
--
-- Each export is its own process: in Ardour 7.3's headless tool a second Session:simple_export() in
-- one process made a crash with a corrupted heap likely (10 of 12 runs with four exports), and one
-- object exports only once (later runs write empty files). An export covers [0, length) of the
-- timeline through the master bus, as a user's export of the session does.

-- Unbuffered, so the driver still sees every line when the process crashes.
io.stdout:setvbuf("no")

local function env(name)
	local value = os.getenv(name)
	assert(value ~= nil and value ~= "", "missing environment variable " .. name)
	return value
end

local function report(key, value)
	print(string.format("MARLUNE %s=%s", key, tostring(value)))
end

local step = env("MARLUNE_DAW_STEP")
local session_dir = env("MARLUNE_DAW_SESSION_DIR")
local session_name = env("MARLUNE_DAW_SESSION_NAME")
local rate = math.tointeger(tonumber(env("MARLUNE_DAW_RATE")))
local block = math.tointeger(tonumber(env("MARLUNE_DAW_BLOCK")))

-- The dummy backend keeps running without sound hardware, in real time while the transport is
-- stopped and freewheeling during an export, as with a real interface.
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend ~= nil, "Ardour's dummy audio backend is not available")
backend:set_sample_rate(rate)
backend:set_buffer_size(block)

local function track_of(session)
	local route = session:route_by_name("Mix")
	assert(not route:isnil(), "the session has no track 'Mix'")
	return route
end

local function save(session)
	-- Session::save_state returns 0 on success.
	local result = session:save_state("", false, false, false, false, false)
	assert(result == 0, "saving the session failed (" .. tostring(result) .. ")")
	report("saved", session_name)
end

-- The index that LuaAPI.{get,set}_processor_param take for the parameter whose label is `label`,
-- the plug-in's own parameter id, and its descriptor.
local function find_parameter(plugin, label)
	for n = 0, plugin:parameter_count() - 1 do
		local id, ok = plugin:nth_parameter(n, true)
		if ok[2] and plugin:parameter_is_control(id) and plugin:parameter_is_input(id)
			and plugin:parameter_label(id) == label then
			local _, descriptor = plugin:get_parameter_descriptor(id, ARDOUR.ParameterDescriptor())
			return n, id, descriptor[2]
		end
	end
	return nil
end

-- The control value of a choice: from the plug-in's own value names when the host has them,
-- otherwise by position (a choice of two is a toggle between lower and upper).
local function choice_value(descriptor, index, label)
	for name, value in pairs(ARDOUR.LuaAPI.desc_scale_points(descriptor)) do
		if name == label then
			return value
		end
	end
	return index == 0 and descriptor.lower or descriptor.upper
end

local function stem_label(descriptor, value)
	for name, v in pairs(ARDOUR.LuaAPI.desc_scale_points(descriptor)) do
		if math.abs(v - value) < 1e-6 then
			return name
		end
	end
	if math.abs(value - descriptor.lower) < 1e-6 then
		return "choice 0"
	elseif math.abs(value - descriptor.upper) < 1e-6 then
		return "choice 1"
	end
	return "between choices"
end

local exporter = nil

local function export(session, label)
	assert(exporter == nil, "one export per process")
	exporter = session:simple_export()
	assert(exporter:set_preset(env("MARLUNE_DAW_EXPORT_PRESET")), "Ardour does not know the export preset")
	exporter:set_folder(env("MARLUNE_DAW_EXPORT_DIR"))
	exporter:set_name(label)
	exporter:set_range(0, math.tointeger(tonumber(env("MARLUNE_DAW_LENGTH"))))
	local t0 = ARDOUR.LuaAPI.monotonic_time()
	assert(exporter:run_export(), "exporting '" .. label .. "' failed")
	report("exported", label)
	report("export_seconds_" .. label, string.format("%.1f", (ARDOUR.LuaAPI.monotonic_time() - t0) / 1e6))
end

-- Lets the process thread pick up a parameter or bypass change before the next export.
local function settle()
	ARDOUR.LuaAPI.wait_for_process_callback(4, 2000)
end

-- Ardour takes the plug-in's latency from its restartComponent(kLatencyChanged), which JUCE sends
-- from its own thread some 0.1-0.2 s after activation; the session's latency compensation follows
-- after that. An export started before then is not pre-rolled by the latency while the track's
-- playback already is offset, so its first seconds come out wrong. A user never exports that fast,
-- so the renders wait for what Ardour would have by then, and the wait is reported.
local function wait_for_latency(session, proc)
	local t0 = ARDOUR.LuaAPI.monotonic_time()
	for _ = 1, 400 do
		if proc:signal_latency() > 0 and session:worst_latency_preroll() >= proc:signal_latency() then
			break
		end
		ARDOUR.LuaAPI.wait_for_process_callback(1, 1000)
	end
	settle()
	report("latency_wait_ms", string.format("%.0f", (ARDOUR.LuaAPI.monotonic_time() - t0) / 1e3))
	report("plugin_latency", proc:signal_latency())
	report("track_latency", track_of(session):signal_latency())
	report("session_latency_preroll", session:worst_latency_preroll())
end

local function set_stem(proc, which, descriptor, index, label)
	local value = choice_value(descriptor, index, label)
	assert(ARDOUR.LuaAPI.set_processor_param(proc, which, value), "setting Stem to " .. label .. " failed")
	settle()
	local now, _ = ARDOUR.LuaAPI.get_processor_param(proc, which, true)
	report("stem_set", string.format("%s value=%.6f", label, now))
end

-- The session as saved, with the plug-in on the track once the insert step has put it there.
local function open_session()
	local session = load_session(session_dir, session_name)
	assert(session ~= nil, "loading the session failed")
	report("session_rate", session:nominal_sample_rate())
	local track = track_of(session)
	assert(track:to_track():playlist():n_regions() == 1, "the test file is not on the track")
	return session, track
end

local function saved_plugin(session, track)
	local proc = track:nth_plugin(0)
	assert(not proc:isnil(), "the saved session has no plug-in on the track")
	local plugin = proc:to_insert():plugin(0)
	report("plugin", plugin:name() .. " by " .. plugin:maker())
	assert(plugin:name() == "Marlune", "the plug-in on the track is '" .. plugin:name() .. "'")
	wait_for_latency(session, proc)
	return proc, plugin
end

-- The saved session, its plug-in and the plug-in's "Stem" parameter (index and descriptor).
local function saved_stem(what)
	local session, track = open_session()
	local proc, plugin = saved_plugin(session, track)
	local which, _, descriptor = find_parameter(plugin, "Stem")
	assert(which ~= nil, what .. " has no 'Stem' parameter")
	return session, proc, which, descriptor
end

-- Inserts the plug-in of the given format (a VST3 by its name, an LV2 by its URI) on the saved
-- session's track, saves and renders it with its default stem.
local function insert_and_export(format, identifier, label)
	local session, track = open_session()
	-- Ardour's headless tool only knows VST3 plug-ins that are in its scan cache; LV2s it finds itself.
	local proc = ARDOUR.LuaAPI.new_plugin(session, identifier, format, "")
	assert(not proc:isnil(), "Ardour cannot instantiate the plug-in '" .. identifier .. "' (not in its scan cache or LV2_PATH?)")
	local plugin = proc:to_insert():plugin(0)
	report("plugin", plugin:name() .. " by " .. plugin:maker())
	assert(plugin:maker() == "Tarvex", "the plug-in " .. identifier .. " is by '" .. plugin:maker() .. "'")
	assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "inserting the plug-in on the track failed")
	wait_for_latency(session, proc)
	local which = find_parameter(plugin, "Stem")
	report("stem_parameter", which ~= nil and "found" or "missing")
	if which ~= nil then
		local value, _ = ARDOUR.LuaAPI.get_processor_param(proc, which, true)
		report("stem_default", string.format("%.6f", value))
	end
	-- Saved before the render: the export is where the headless tool's heap goes bad when it does,
	-- and saving is what most often trips over that afterwards.
	save(session)
	-- The first render right after inserting the plug-in, with its default stem.
	export(session, label)
end

if step == "create" or step == "create-lv2" then
	local session = create_session(session_dir, session_name, rate)
	assert(session ~= nil, "creating the session failed")
	local tracks = session:new_audio_track(2, 2, nil, 1, "Mix", ARDOUR.PresentationInfo.max_order,
		ARDOUR.TrackMode.Normal, true)
	assert(tracks:size() == 1, "adding the stereo track failed")
	-- Ardour connects new tracks to the master bus from a background thread; a session saved right
	-- away can miss that, so the two connections are made here.
	local output = tracks:front():output()
	for c = 0, 1 do
		local port = output:audio(c)
		output:disconnect(port, "", nil)
		assert(output:connect(port, string.format("Master/audio_in %d", c + 1), nil) == 0,
			"connecting the track to the master bus failed")
	end
	save(session)

elseif step == "insert" then
	insert_and_export(ARDOUR.PluginType.VST3, "Marlune", "vocals-1")

elseif step == "insert-lv2" then
	insert_and_export(ARDOUR.PluginType.LV2, env("MARLUNE_DAW_LV2_URI"), "lv2-vocals")

elseif step == "bypass" then
	local session, track = open_session()
	local proc = saved_plugin(session, track)
	-- As the processor box's button does it: the plug-in's own bypass parameter when it has one,
	-- otherwise Ardour deactivates the insert. Latency compensation has to stay as it was.
	local insert = proc:to_insert()
	insert:enable(false)
	settle()
	report("bypassed", not insert:enabled())
	export(session, "bypassed")

elseif step == "again" then
	local session, track = open_session()
	saved_plugin(session, track)
	export(session, "vocals-2")

elseif step == "instrumental" then
	local session, proc, which, descriptor = saved_stem("the plug-in")
	set_stem(proc, which, descriptor, 1, "Instrumental")
	save(session)
	export(session, "instrumental")

elseif step == "reopen" then
	local session, proc, which, descriptor = saved_stem("the reopened plug-in")
	local value, _ = ARDOUR.LuaAPI.get_processor_param(proc, which, true)
	report("stem_after_reopen", string.format("%s value=%.6f", stem_label(descriptor, value), value))
	report("stem_instrumental_value", string.format("%.6f", choice_value(descriptor, 1, "Instrumental")))
	export(session, "reopened")

else
	error("unknown step " .. step)
end

close_session()
quit()
