"""Images for the subject-rule evaluation that no package ships as such.

  subject_images.py OUT_DIR CUTOUT_A CUTOUT_B

OUT_DIR/none/: 1920x1080 images without a subject: flat, gradient, noise and
sky-like images, skimage's textures upscaled, and the same blurred.
OUT_DIR/small/: a subject cut out of a photo (CUTOUT_A or CUTOUT_B, RGBA
from the float model's mask) scaled to cover 2, 1, 0.5, 0.25 and 0.1% of
a 1920x1080 frame (by its mask's weight) and pasted onto backgrounds from
none/. Deterministic: fixed seeds and positions."""
import os
import sys

import numpy as np
from skimage import io, transform
from skimage.filters import gaussian

W, H = 1920, 1080
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data/"


def save(path, image):
    io.imsave(path, np.clip(image * 255 + 0.5, 0, 255).astype(np.uint8), check_contrast=False)


def fit(image):
    if image.ndim == 2:
        image = np.stack([image] * 3, axis=-1)
    return transform.resize(image[..., :3].astype(float) / (255 if image.dtype == np.uint8 else 1), (H, W, 3),
                            order=1, anti_aliasing=True)


def sky(seed, horizon_colour):
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 1, H)[:, None, None]
    top = np.array([0.15, 0.35, 0.75])
    image = top * (1 - t) + np.array(horizon_colour) * t + np.zeros((H, W, 3))
    clouds = gaussian(rng.random((H // 8, W // 8)), sigma=6)
    clouds = transform.resize((clouds - clouds.min()) / np.ptp(clouds), (H, W))[..., None]
    return np.clip(image + 0.25 * clouds * (1 - t), 0, 1)


def backgrounds():
    rng = np.random.default_rng(7)
    x = np.linspace(0, 1, W)[None, :, None]
    y = np.linspace(0, 1, H)[:, None, None]
    made = {
        "flat_gray": np.full((H, W, 3), 0.5),
        "flat_blue": np.zeros((H, W, 3)) + np.array([0.2, 0.3, 0.7]),
        "gradient_h": np.zeros((H, W, 3)) + x,
        "gradient_diag": np.clip(np.array([1.0, 0.6, 0.2]) * (x + y) / 2 + np.zeros((H, W, 3)), 0, 1),
        "noise_gray": np.repeat(rng.random((H, W, 1)), 3, axis=2),
        "noise_colour": rng.random((H, W, 3)),
        "sky_day": sky(1, [0.75, 0.85, 0.95]),
        "sky_dusk": sky(2, [0.95, 0.6, 0.35]),
    }
    for name in ("brick", "grass", "gravel", "hubble_deep_field"):
        texture = fit(io.imread(SKIMAGE + name + (".jpg" if name == "hubble_deep_field" else ".png")))
        made[name] = texture
        made[name + "_blurred"] = gaussian(texture, sigma=6, channel_axis=-1)
    return made


def paste(background, cutout, share, centre):
    rgba = cutout.astype(float) / 255
    weight = rgba[..., 3].sum() / (rgba.shape[0] * rgba.shape[1])
    scale = np.sqrt(share * W * H / (weight * rgba.shape[0] * rgba.shape[1]))
    h, w = max(1, round(rgba.shape[0] * scale)), max(1, round(rgba.shape[1] * scale))
    small = transform.resize(rgba, (h, w, 4), order=1, anti_aliasing=True)
    y0, x0 = int(centre[1] * H - h / 2), int(centre[0] * W - w / 2)
    out = background.copy()
    region = out[y0:y0 + h, x0:x0 + w]
    alpha = small[..., 3:4]
    region[...] = region * (1 - alpha) + small[..., :3] * alpha
    return out


def main():
    out, cutouts = sys.argv[1], {"a": io.imread(sys.argv[2]), "b": io.imread(sys.argv[3])}
    os.makedirs(out + "/none", exist_ok=True)
    os.makedirs(out + "/small", exist_ok=True)
    made = backgrounds()
    for name, image in made.items():
        save(f"{out}/none/{name}.png", image)
    placements = {"a": [("grass", (0.3, 0.6)), ("sky_day", (0.7, 0.4)), ("gradient_h", (0.5, 0.5))],
                  "b": [("gravel", (0.6, 0.55)), ("sky_dusk", (0.35, 0.45)), ("brick_blurred", (0.5, 0.7))]}
    for key, places in placements.items():
        for background, centre in places:
            for share in (0.02, 0.01, 0.005, 0.0025, 0.001):
                image = paste(made[background], cutouts[key], share, centre)
                save(f"{out}/small/{key}_{background}_{share * 100:g}pct.png", image)


if __name__ == "__main__":
    main()
