-- Ardour headless (ardour7-lua, the Dummy backend) in two processes, STEP
-- "save" and then STEP "reopen":
-- save: a session with a track for each of PLUGINS, the plugin on it set
--   to its settings, saved and closed. Each track plays a region of its own
--   input file, made here by bouncing silence (Ardour's Lua has no import)
--   and filled by the caller with the test signal before the session is
--   opened again. Each track's one output goes to the master bus's input
--   MASTER alone, or nowhere, so that the export holds each plugin's output
--   in a channel of its own. Prints "loaded URI" for each plugin Ardour
--   made and put on its track, "source NAME FILE" for each input file, and
--   "saved" once the session is on disk.
-- reopen: the saved session loaded in a new process; prints "restored
--   TRACK LABEL VALUE" for each setting that came back as it was set,
--   "differs TRACK LABEL VALUE" for one that did not, then exports the
--   master bus's first FRAMES frames with export preset EXPORT_PRESET to
--   EXPORT_DIR/session.wav and prints "exported". With REROUTE, a table of
--   track names to master inputs, the tracks' outputs go there (and the
--   others' nowhere) for the export: Ardour exports once a process.
-- Globals from the caller: STEP, SESSION_DIR, EXPORT_DIR, EXPORT_PRESET, FRAMES and
-- PLUGINS, a list of { track =, uri =, input =, master =, strict =,
-- settings = { [label] = value } }, a label being the control's port name
-- (the pin's), strict whether the track has strict I/O.
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:start(false)

-- The control input labelled `label` of plugin insert `proc`, by its index
-- among the plugin's control inputs (as LuaAPI's parameter calls count).
local function control_index(proc, label)
  local plugin = proc:to_insert():plugin(0)
  for i = 0, plugin:parameter_count() - 1 do
    local port, refs = plugin:nth_parameter(i, false)
    if refs[2] and plugin:parameter_is_input(port) and plugin:parameter_is_control(port) and
      plugin:parameter_label(port) == label then
      return i
    end
  end
  error("no control " .. label)
end

-- Track `track`'s one output to the master bus's input `master` alone, or
-- to nothing when `master` is nil.
local function route_to(track, master)
  local out = track:output():audio(0)
  out:disconnect_all()
  if master then
    local to = "Master/audio_in " .. master
    assert(out:connect(to) == 0 and out:connected_to(to), "could not connect " .. track:name() .. " to " .. to)
  end
end

local function save()
  -- No output connected but those made here: the auto-connection runs in
  -- a thread of its own and could add its own after them.
  ARDOUR.config():set_output_auto_connect(ARDOUR.AutoConnectOption.ManualConnect)
  local s = create_session(SESSION_DIR, "px_lv2", 48000)
  assert(s, "no session")
  local function new_track(name)
    return s:new_audio_track(1, 1, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
      :front()
  end

  -- Silence bounced to a file of the session per input. The bouncing track
  -- stays, with no region and its output connected nowhere.
  local bounce = new_track("bounce")
  local regions = {}
  for _, p in ipairs(PLUGINS) do
    if not regions[p.input] then
      local r = bounce:bounce_range(0, FRAMES, ARDOUR.InterThreadInfo(), ARDOUR.LuaAPI.nil_proc(), false, p.input, false)
      assert(not r:isnil(), "no region for " .. p.input)
      regions[p.input] = r
      print("source " .. p.input .. " " .. r:source(0):to_filesource():path())
    end
  end

  for _, p in ipairs(PLUGINS) do
    local track = new_track(p.track)
    -- Strict I/O keeps the plugin to the track's one channel: its first
    -- output alone goes on (the second envelope's others would otherwise
    -- be channels of their own, panned onto the track's output together),
    -- and its inputs past the first get silence. Without it (a track made
    -- by Lua), the track's one channel feeds every input.
    assert(track:set_strict_io(p.strict or false), "could not set the strict I/O of " .. p.track)
    local region = ARDOUR.RegionFactory.clone_region(regions[p.input], true, false)
    local audio = region:to_audioregion()
    -- A region's fades would shape its first and last frames.
    audio:set_fade_in_active(false)
    audio:set_fade_out_active(false)
    track:playlist():add_region(region, Temporal.timepos_t(0), 1, false, 0, 0, false)
    local plugin = ARDOUR.LuaAPI.new_plugin(s, p.uri, ARDOUR.PluginType.LV2, "")
    assert(not plugin:isnil() and track:add_processor_by_index(plugin, 0, nil, true) == 0 and plugin:active(),
      "Ardour did not load " .. p.uri)
    print("loaded " .. p.uri)
    for label, value in pairs(p.settings) do
      assert(ARDOUR.LuaAPI.set_processor_param(plugin, control_index(plugin, label), value), "could not set " .. label)
    end
    route_to(track, p.master)
    -- Channel n to output n, unscaled: a panner would scale what it moves
    -- (Ardour gives the strict track a second output, and a panner to it).
    track:panner_shell():set_bypassed(true)
  end

  -- The plugins keep in their own state what their module has, which takes
  -- a control's value at the plugin's next run: saved once every plugin
  -- has run since its controls were set (Ardour runs them while stopped).
  assert(ARDOUR.LuaAPI.wait_for_process_callback(4, 30000), "the engine runs no process cycle")
  assert(s:save_state("", false, false, false, false, false) == 0, "the session was not saved")
  print("saved")
  close_session()
end

local function reopen()
  local s = load_session(SESSION_DIR, "px_lv2")
  assert(s, "the saved session would not load")
  for _, p in ipairs(PLUGINS) do
    local route = s:route_by_name(p.track)
    assert(not route:isnil(), "no track " .. p.track)
    local plugin = route:nth_plugin(0)
    assert(not plugin:isnil() and plugin:to_insert():plugin(0):unique_id() == p.uri, "no " .. p.uri .. " on " .. p.track)
    for label, value in pairs(p.settings) do
      local got = ARDOUR.LuaAPI.get_processor_param(plugin, control_index(plugin, label), false)
      print(string.format("%s %s %s %.9g", got == value and "restored" or "differs", p.track, label, got))
    end
    if REROUTE then route_to(route, REROUTE[p.track]) end
  end
  local export = s:simple_export()
  -- The caller's preset: float WAV at the session's rate, no dither, no
  -- normalizing (the default is 16-bit at 44.1 kHz).
  assert(export:set_preset(EXPORT_PRESET), "no export preset " .. EXPORT_PRESET)
  export:set_folder(EXPORT_DIR)
  export:set_name("session")
  export:set_range(0, FRAMES)
  assert(export:check_outputs(), "nothing to export")
  assert(export:run_export(), "the export failed")
  print("exported")
  close_session()
end

if STEP == "save" then save() elseif STEP == "reopen" then reopen() else error("STEP is save or reopen") end
