-- Ardour headless (ardour7-lua, the Dummy backend): a session with a track
-- for each of our audio bundles' plugins, fed by Ardour's own noise
-- generator, exported. Prints "loaded URI" for each plugin Ardour made and
-- put on its track; the caller checks those lines and that the export is
-- not silent. Arguments come as globals: SESSION_DIR, EXPORT_DIR.
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:start(false)
local s = create_session(SESSION_DIR, "px_lv2", 48000)
assert(s, "no session")
for _, uri in ipairs({ "urn:pyxwerk:lv2:JTB_Vca1", "urn:pyxwerk:lv2:JTB_8stageEnv1" }) do
  local tracks = s:new_audio_track(1, 2, nil, 1, uri, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local noise = ARDOUR.LuaAPI.new_plugin(s, "ACE Noise", ARDOUR.PluginType.Lua, "")
  assert(not noise:isnil(), "no ACE Noise")
  track:add_processor_by_index(noise, 0, nil, true)
  local plugin = ARDOUR.LuaAPI.new_plugin(s, uri, ARDOUR.PluginType.LV2, "")
  if not plugin:isnil() and track:add_processor_by_index(plugin, 1, nil, true) == 0 and plugin:active() then
    print("loaded " .. uri)
  end
end
local export = s:simple_export()
export:set_folder(EXPORT_DIR)
export:set_name("session")
export:set_range(0, 48000)
assert(export:check_outputs(), "nothing to export")
assert(export:run_export(), "the export failed")
print("exported")
close_session()
