"""What a person sees on an X display: the root window grabbed with
ImageMagick's `import`, and the buttons of a browser's own question found by
their colour, so a test clicks them where a person would."""

import subprocess


class Screen:
    """The root window of the X display in `env`, as RGB pixels."""

    def __init__(self, env, save=None):
        """`save`: a path to keep the picture at (PNG), to look at later."""
        if save:
            subprocess.run(['import', '-window', 'root', str(save)], env=env, check=True)
            data = subprocess.run(['convert', str(save), '-depth', '8', 'ppm:-'], check=True, capture_output=True).stdout
        else:
            data = subprocess.run(['import', '-window', 'root', '-depth', '8', 'ppm:-'], env=env, check=True,
                                  capture_output=True).stdout
        # P6 <width> <height> <max>\n, then the pixels.
        fields = data.split(maxsplit=4)
        if fields[0] != b'P6' or fields[3] != b'255':
            raise ValueError('import gave no 8-bit PPM')
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = fields[4]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def patches(self, colour, tolerance=12, box=None, least=300):
        """Areas of `colour` (RGB, each channel within `tolerance`) inside `box`
        (x0, y0, x1, y1; the whole screen by default), as bounding boxes, left
        to right, of at least `least` pixels each: the buttons of one row."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        columns = {}
        for y in range(y0, min(y1, self.height)):
            row = 3 * y * self.width
            for x in range(x0, min(x1, self.width)):
                i = row + 3 * x
                if all(abs(self.pixels[i + c] - colour[c]) <= tolerance for c in range(3)):
                    low, high, count = columns.get(x, (y, y, 0))
                    columns[x] = (min(low, y), max(high, y), count + 1)
        found, current = [], None
        for x in sorted(columns):
            low, high, count = columns[x]
            if current and x - current[2] <= 3:
                current = [current[0], min(current[1], low), x, max(current[3], high), current[4] + count]
            else:
                if current:
                    found.append(current)
                current = [x, low, x, high, count]
        if current:
            found.append(current)
        return [tuple(p[:4]) for p in found if p[4] >= least]


def centre(patch):
    x0, y0, x1, y1 = patch
    return (x0 + x1) // 2, (y0 + y1) // 2
