-- One step of the real-DAW test, run by Ardour's headless Lua tool (ardour7-lua). daw_test.py
-- passes everything through MARLUNE_DAW_* variables and reads back the "MARLUNE key=value" lines.
--
--   create        a new session with one stereo track "Mix" (the driver then puts the file on it)
--   insert-early  insert the VST3 plug-in and export as soon as Ardour has updated its latency
--                 compensation, without waiting for the plug-in (nothing saved)
--   insert        insert the VST3 plug-in, save, export with its default stem (Vocals)
--   insert-lv2    the same with the LV2 plug-in, found by its URI (MARLUNE_DAW_LV2_URI), in a session
--                 of its own
--   bypass        export with the plug-in bypassed by the host
--   again         export once more as saved (Vocals)
--   instrumental  choose the stem "Instrumental", save, export
--   reopen        load the session saved with "Instrumental", report the stem, export
--   low           load a copy of the session whose saved plug-in state the driver set to the latency
--                 "Low", wait until Ardour has taken up that latency, save, export
--   low-reopen    load that session as Ardour saved it, wait for the latency, export
--   both          on a copy of the session, give the plug-in insert four outputs (its second bus, the
--                 stem not chosen, on track outputs 3/4) and the master bus four channels, export
--   remove        take the plug-in off the track again, save
--   fixture-preset the gain fixture (a JUCE plug-in without our processor): save a user preset, change
--                 the gain, load the preset
--   preset-save   on the session saved with the latency "Low", choose "Instrumental", save the
--                 session and a user preset (MARLUNE_DAW_PRESET), export
--   preset-load   insert a new instance on the session without a plug-in, load that preset, wait for
--                 its latency, save, export
--   six-create    a new session with six stereo tracks, each with its own instance (stems alternating
--                 from Vocals), saved
--   six-N         load it (the driver put the file on every track and "Low" in the last three
--                 states), wait for every instance's latency (MARLUNE_DAW_LATENCIES), disconnect every
--                 track but the N-th from the master bus, export
--
-- MARLUNE_DAW_LATENCY is the latency (samples) the step's plug-in is expected to report once Ardour
-- has it: the waits below wait for that value, not just any.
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

-- Lets Ardour's process cycles run until settled() holds (at most `cycles` of them); the wait in ms.
local function wait_until(settled, cycles)
	local t0 = ARDOUR.LuaAPI.monotonic_time()
	for _ = 1, cycles do
		if settled() then
			break
		end
		ARDOUR.LuaAPI.wait_for_process_callback(1, 1000)
	end
	return string.format("%.0f", (ARDOUR.LuaAPI.monotonic_time() - t0) / 1e3)
end

-- The plug-in reports its latency from construction on, and again (restartComponent from JUCE's
-- own thread, some 0.1-0.2 s later) whenever it changes: after activation at another rate, or
-- after a restored state chose another latency setting. Ardour's latency compensation follows a
-- little later. The renders wait for the latency the step expects, so each compares what Ardour
-- settled on; insert-early checks the render that does not wait. The wait is reported.
local function wait_for_latency(session, proc)
	local wanted = math.tointeger(tonumber(env("MARLUNE_DAW_LATENCY")))
	local waited = wait_until(function()
		return proc:signal_latency() == wanted and session:worst_latency_preroll() >= wanted
	end, 400)
	settle()
	report("latency_wait_ms", waited)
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

-- Inserts the plug-in of the given format (a VST3 by its name, an LV2 by its URI) first on the track.
local function insert_plugin(session, track, format, identifier, maker)
	-- Ardour's headless tool only knows VST3 plug-ins that are in its scan cache; LV2s it finds itself.
	local proc = ARDOUR.LuaAPI.new_plugin(session, identifier, format, "")
	assert(not proc:isnil(), "Ardour cannot instantiate the plug-in '" .. identifier .. "' (not in its scan cache or LV2_PATH?)")
	local plugin = proc:to_insert():plugin(0)
	report("plugin", plugin:name() .. " by " .. plugin:maker())
	maker = maker or "Tarvex"
	assert(plugin:maker() == maker, "the plug-in " .. identifier .. " is by '" .. plugin:maker() .. "'")
	assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "inserting the plug-in on the track failed")
	return proc, plugin
end

-- Inserts the plug-in on the saved session's track (then lets `arrange`, if given, set up the track),
-- saves and renders it with its default stem.
local function insert_and_export(format, identifier, label, arrange)
	local session, track = open_session()
	local proc, plugin = insert_plugin(session, track, format, identifier)
	if arrange ~= nil then
		arrange(track)
	end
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

-- Loads the user preset `name` (saved by an earlier step, in this or another instance) as Ardour's
-- preset menu does. The reports around the call tell a hang inside it from one after it.
local function load_preset(plugin, name)
	local record = plugin:preset_by_label(name)
	assert(record ~= nil, "Ardour does not list the preset '" .. name .. "'")
	report("preset_loading", record.uri)
	assert(plugin:load_preset(record), "Ardour could not load the preset '" .. name .. "'")
	report("preset_loaded", name)
end

local function save_preset(plugin, name)
	local record = plugin:save_preset(name)
	assert(record.valid, "Ardour could not save the preset '" .. name .. "'")
	report("preset_saved", record.uri)
end

-- `channels` channels on the master bus, in and out, passed through as they come: the export (all of
-- the master's outputs) then holds what goes to each channel side by side.
local function wide_master(session, channels)
	local audio = ARDOUR.DataType("audio")
	local master = session:master_out()
	master:set_strict_io(false)
	while master:n_inputs():n_audio() < channels do
		assert(master:input():add_port("", nil, audio) == 0, "adding an input to the master bus failed")
	end
	while master:n_outputs():n_audio() < channels do
		assert(master:output():add_port("", nil, audio) == 0, "adding an output to the master bus failed")
	end
	master:panner_shell():set_bypassed(true)
	report("master_channels", master:n_inputs():n_audio() .. " in, " .. master:n_outputs():n_audio() .. " out")
	return master
end

-- Both stems from one instance, as a user sets it up in the plug-in's pin connections: strict I/O
-- off and four outputs on the insert (Ardour then gives the track four outputs), the track's panner
-- bypassed so each plug-in output stays on its own track output, outputs 1/2 (the chosen stem) and
-- 3/4 (the other stem) to the master bus's channels 1/2 and 3/4.
local function use_both_stems(session, track, proc)
	local audio = ARDOUR.DataType("audio")
	track:set_strict_io(false)
	assert(track:customize_plugin_insert(proc, 1, ARDOUR.ChanCount(audio, 4), ARDOUR.ChanCount(audio, 2)),
		"Ardour refuses four outputs on the plug-in insert")
	settle()
	local insert = proc:to_insert()
	local plugin = insert:plugin(0)
	report("insert_outputs", insert:output_streams():n_audio())
	report("track_outputs", track:n_outputs():n_audio())
	for c = 0, insert:output_streams():n_audio() - 1 do
		report("insert_output_" .. (c + 1), plugin:describe_io_port(audio, false, c).name)
	end
	track:panner_shell():set_bypassed(true)
	local master = wide_master(session, 4)
	local output = track:output()
	for c = 0, output:n_ports():n_audio() - 1 do
		local port = output:audio(c)
		output:disconnect(port, "", nil)
		if c < 4 then
			assert(output:connect(port, master:input():audio(c):name(), nil) == 0,
				"connecting track output " .. (c + 1) .. " to the master bus failed")
		end
	end
	settle()
end

-- Six instances in one session, each on its own track ("Six 1" to "Six 6"), their stems alternating
-- from Vocals; the driver gives the last three the latency Low in their saved states. Every
-- instance runs in every export; only one track's output reaches the master bus in each. (A master
-- bus with twelve channels, all six side by side in one export, crashed Ardour 7.3's export
-- teardown in 4 of 6 runs with no plug-in in the session at all.)
local six = 6
local function six_track(n)
	return "Six " .. n
end

if step == "create" or step == "create-lv2" then
	local session = create_session(session_dir, session_name, rate)
	assert(session ~= nil, "creating the session failed")
	local tracks = session:new_audio_track(2, 2, nil, 1, "Mix", ARDOUR.PresentationInfo.max_order,
		ARDOUR.TrackMode.Normal, true)
	assert(tracks:size() == 1, "adding the stereo track failed")
	if step == "create" then
		-- Strict I/O, as Ardour's add-track dialog makes a track by default (the headless call does
		-- not): the VST3 then runs with its main output alone. Without it the track takes all four
		-- plug-in outputs (both stems) and its panner mixes them into each master channel.
		tracks:front():set_strict_io(true)
	end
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

elseif step == "insert-early" then
	local session, track = open_session()
	local proc = insert_plugin(session, track, ARDOUR.PluginType.VST3, "Marlune")
	-- The plug-in's latency as Ardour reads it at the insert, before the plug-in's own thread had a
	-- chance to report anything.
	local at_insert = proc:signal_latency()
	report("plugin_latency", at_insert)
	report("session_latency_preroll_at_insert", session:worst_latency_preroll())
	-- Ardour updates its latency compensation after an insert on a thread of its own (0.1-1 s here);
	-- an export started before then is not pre-rolled at all, whatever the plug-in reports. Only
	-- that update is waited for, not a later report from the plug-in: with a plug-in that reports
	-- its latency only once active the export starts at once, uncompensated.
	local waited = wait_until(function() return session:worst_latency_preroll() >= at_insert end, 400)
	report("compensation_wait_ms", waited)
	report("session_latency_preroll", session:worst_latency_preroll())
	export(session, "vocals-early")

elseif step == "insert" then
	insert_and_export(ARDOUR.PluginType.VST3, "Marlune", "vocals-1")

elseif step == "insert-lv2" then
	-- The LV2's track has no strict I/O: with it, Ardour 7.3's export teardown crashed in 12 of 16
	-- runs of this step, against 1 of 16 without and 0 of 12 as set up here (the VST3 steps: about
	-- 1 in 3 either way), though the LV2 processes the same either way (Ardour connects all of its
	-- output ports). The track takes the four outputs; with its panner bypassed outputs 1/2, the
	-- chosen stem, go to the master bus and 3/4 nowhere.
	insert_and_export(ARDOUR.PluginType.LV2, env("MARLUNE_DAW_LV2_URI"), "lv2-vocals", function(track)
		track:panner_shell():set_bypassed(true)
	end)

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

elseif step == "low" then
	-- Ardour 7.3 neither shows the plug-in's "Latency" (it leaves out VST3 parameters that cannot be
	-- automated) nor loads a preset of it (load_preset deadlocks in restartComponent), so the
	-- setting comes in with the saved state, as it does for a user who chose it in the plug-in's
	-- window and reopens the session.
	local session, track = open_session()
	saved_plugin(session, track)
	save(session)
	export(session, "vocals-low")

elseif step == "live" then
	-- "Live" comes in with the saved state, as "Low" does.
	local session, track = open_session()
	saved_plugin(session, track)
	export(session, "vocals-live")

elseif step == "low-reopen" then
	local session, track = open_session()
	saved_plugin(session, track)
	export(session, "vocals-low-reopened")

elseif step == "both" then
	local session, track = open_session()
	local proc = saved_plugin(session, track)
	use_both_stems(session, track, proc)
	wait_for_latency(session, proc)
	save(session)
	export(session, "both-stems")

elseif step == "remove" then
	-- The plug-in taken off the track again, as the processor box's delete does, and the session saved.
	local session, track = open_session()
	local proc = saved_plugin(session, track)
	assert(track:remove_processor(proc, nil, true) == 0, "removing the plug-in failed")
	settle()
	report("plugin_after_remove", track:nth_plugin(0):isnil() and "none" or "still there")
	save(session)

elseif step == "fixture-preset" then
	-- The gain fixture (JUCE's VST3 client without the product's processor) through Ardour's preset
	-- calls: save a preset at one gain, move the gain, load the preset back.
	local session, track = open_session()
	local proc, plugin = insert_plugin(session, track, ARDOUR.PluginType.VST3, "GainFixture", "Tarvex Test")
	local which = find_parameter(plugin, "Gain")
	assert(which ~= nil, "the fixture has no 'Gain' parameter")
	assert(ARDOUR.LuaAPI.set_processor_param(proc, which, 0.25), "setting the fixture's gain failed")
	settle()
	save_preset(plugin, "daw-fixture")
	assert(ARDOUR.LuaAPI.set_processor_param(proc, which, 1.0), "setting the fixture's gain failed")
	settle()
	load_preset(plugin, "daw-fixture")
	settle()
	local gain, _ = ARDOUR.LuaAPI.get_processor_param(proc, which, true)
	report("fixture_gain", string.format("%.6f", gain))

elseif step == "preset-save" then
	-- The session whose saved plug-in state the driver set to the latency Low, with the stem
	-- Instrumental chosen and saved: the user's preset is saved from it, and its render is what the
	-- preset has to reproduce.
	local session, proc, which, descriptor = saved_stem("the plug-in")
	set_stem(proc, which, descriptor, 1, "Instrumental")
	save(session)
	save_preset(proc:to_insert():plugin(0), env("MARLUNE_DAW_PRESET"))
	export(session, "instrumental-low")

elseif step == "preset-load" then
	-- A new instance (Vocals, Standard) on the session without a plug-in, then the preset.
	local session, track = open_session()
	local proc, plugin = insert_plugin(session, track, ARDOUR.PluginType.VST3, "Marlune")
	settle()
	load_preset(plugin, env("MARLUNE_DAW_PRESET"))
	wait_for_latency(session, proc)
	local which, _, descriptor = find_parameter(plugin, "Stem")
	local value, _ = ARDOUR.LuaAPI.get_processor_param(proc, which, true)
	report("stem_after_preset", string.format("%s value=%.6f", stem_label(descriptor, value), value))
	report("stem_instrumental_value", string.format("%.6f", choice_value(descriptor, 1, "Instrumental")))
	save(session)
	export(session, "preset-instrumental-low")

elseif step == "six-create" then
	local session = create_session(session_dir, session_name, rate)
	assert(session ~= nil, "creating the session failed")
	for n = 1, six do
		local tracks = session:new_audio_track(2, 2, nil, 1, six_track(n), ARDOUR.PresentationInfo.max_order,
			ARDOUR.TrackMode.Normal, true)
		assert(tracks:size() == 1, "adding the stereo track " .. six_track(n) .. " failed")
		local track = tracks:front()
		assert(track:name() == six_track(n), "the new track is called '" .. track:name() .. "'")
		track:set_strict_io(true)
		local proc, plugin = insert_plugin(session, track, ARDOUR.PluginType.VST3, "Marlune")
		local which, _, descriptor = find_parameter(plugin, "Stem")
		local instrumental = n % 2 == 0
		set_stem(proc, which, descriptor, instrumental and 1 or 0, instrumental and "Instrumental" or "Vocals")
		local output = track:output()
		for c = 0, 1 do
			local port = output:audio(c)
			output:disconnect(port, "", nil)
			assert(output:connect(port, string.format("Master/audio_in %d", c + 1), nil) == 0,
				"connecting " .. six_track(n) .. " to the master bus failed")
		end
	end
	save(session)

elseif step:match("^six%-%d$") then
	-- The render of the track numbered in the step's name.
	local heard = math.tointeger(tonumber(step:sub(5)))
	local session = load_session(session_dir, session_name)
	assert(session ~= nil, "loading the session failed")
	-- The latency each instance is to report, track by track (comma-separated).
	local wanted, procs = {}, {}
	for value in string.gmatch(env("MARLUNE_DAW_LATENCIES"), "[^,]+") do
		table.insert(wanted, math.tointeger(tonumber(value)))
	end
	local worst = 0
	for n = 1, six do
		local track = session:route_by_name(six_track(n))
		assert(not track:isnil(), "the session has no track '" .. six_track(n) .. "'")
		assert(track:to_track():playlist():n_regions() == 1, "the test file is not on " .. six_track(n))
		procs[n] = track:nth_plugin(0)
		assert(not procs[n]:isnil(), six_track(n) .. " has no plug-in")
		worst = math.max(worst, wanted[n])
	end
	local waited = wait_until(function()
		local settled = session:worst_latency_preroll() >= worst
		for n = 1, six do
			settled = settled and procs[n]:signal_latency() == wanted[n]
		end
		return settled
	end, 800)
	settle()
	report("latency_wait_ms", waited)
	local latencies = {}
	for n = 1, six do
		table.insert(latencies, tostring(procs[n]:signal_latency()))
	end
	report("plugin_latencies", table.concat(latencies, ","))
	report("session_latency_preroll", session:worst_latency_preroll())
	for n = 1, six do
		if n ~= heard then
			local output = session:route_by_name(six_track(n)):output()
			for c = 0, 1 do
				local master_input = string.format("Master/audio_in %d", c + 1)
				assert(output:disconnect(output:audio(c), master_input, nil) == 0,
					"disconnecting " .. six_track(n) .. " from the master bus failed")
				assert(not output:audio(c):connected_to(master_input), six_track(n) .. " still reaches the master bus")
			end
		end
	end
	settle()
	export(session, step)

else
	error("unknown step " .. step)
end

-- The step's work is done: a run that hangs from here on hangs in Ardour's teardown.
report("closing", step)
close_session()
quit()
