# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced: write_obs_config DIR [LANGUAGE] writes a throw-away OBS Studio
# configuration into DIR (use it as $XDG_CONFIG_HOME/obs-studio): global
# settings that skip the first-run wizard and the "what's new" page and set
# OBS's language (LANGUAGE, such as de-DE; en-US when not given, whatever the
# machine's locale), the profile "Demo" (1280x720, 30 fps, 48 kHz stereo) and
# the scene collection "Demo", whose only scene holds one camera source set to
# "None", so a single attached device is picked by itself. Start OBS with
# --profile Demo --collection Demo.
write_obs_config() {
	local config=$1 language=${2:-en-US} version major=29 minor=0 patch=2
	mkdir -p "$config/basic/profiles/Demo" "$config/basic/scenes"

	# FirstRun and LastVersion (the OBS that runs, "OBS Studio - 29.0.2..."
	# as 29 << 24 | 0 << 16 | 2) skip the wizard and the "what's new" page.
	# OBS up to 30 reads them from global.ini, OBS 31 and later from
	# user.ini: both are written.
	version=$(obs --version 2>/dev/null | sed -n 's/.* \([0-9][0-9]*\)\.\([0-9][0-9]*\)\.\([0-9][0-9]*\).*/\1 \2 \3/p' | tail -1)
	[ -n "$version" ] && read -r major minor patch <<<"$version"
	cat >"$config/global.ini" <<EOF_INI
[General]
Language=$language
FirstRun=true
LastVersion=$(((major << 24) | (minor << 16) | patch))
EnableAutoUpdates=false
WarnBeforeStartingStream=false

[Basic]
Profile=Demo
ProfileDir=Demo
SceneCollection=Demo
SceneCollectionFile=Demo

[BasicWindow]
PreviewEnabled=true
EOF_INI
	cp "$config/global.ini" "$config/user.ini"

	cat >"$config/basic/profiles/Demo/basic.ini" <<EOF_INI
[General]
Name=Demo

[Video]
BaseCX=1280
BaseCY=720
OutputCX=1280
OutputCY=720
FPSType=0
FPSCommon=30
ColorFormat=NV12
ColorSpace=709
ColorRange=Partial

[Audio]
SampleRate=48000
ChannelSetup=Stereo
EOF_INI

	# One scene with one camera source, scaled to fill the 1280x720 canvas.
	cat >"$config/basic/scenes/Demo.json" <<EOF_JSON
{
	"name": "Demo",
	"current_scene": "Scene",
	"current_program_scene": "Scene",
	"scene_order": [{"name": "Scene"}],
	"sources": [
		{
			"id": "scene", "versioned_id": "scene", "name": "Scene",
			"settings": {
				"id_counter": 1,
				"items": [{
					"name": "iPhone camera", "source_uuid": "", "id": 1, "visible": true, "locked": false,
					"pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0, "align": 5,
					"bounds_type": 2, "bounds_align": 0, "bounds": {"x": 1280.0, "y": 720.0}
				}]
			}
		},
		{
			"id": "lumavey-source", "versioned_id": "lumavey-source", "name": "iPhone camera",
			"settings": {"setting_device_uuid": "null"}
		}
	],
	"current_transition": "Fade",
	"transition_duration": 300,
	"transitions": []
}
EOF_JSON
}
