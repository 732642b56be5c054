# Saves Blender's default scene (camera, cube, light) set up to render quickly on a CPU:
#   blender -b --factory-startup --python-exit-code 1 --python make_scene.py -- OUT.blend WIDTH HEIGHT SAMPLES
import bpy
import sys

out, width, height, samples = sys.argv[sys.argv.index('--') + 1:]
s = bpy.context.scene
s.render.engine = 'CYCLES'
s.cycles.device = 'CPU'
s.cycles.samples = int(samples)
s.cycles.use_denoising = False  # Debian's Blender is built without a denoiser
for layer in s.view_layers:
    layer.cycles.use_denoising = False
s.render.resolution_x = int(width)
s.render.resolution_y = int(height)
s.render.resolution_percentage = 100
s.render.image_settings.file_format = 'PNG'
bpy.ops.wm.save_as_mainfile(filepath=out)
