// The little WebGL both backgrounds share: one program drawing one triangle over the canvas.

const VERTEX = `
attribute vec2 a_pos;
void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }`;

function shader(gl, type, source) {
  const s = gl.createShader(type);
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS) && !gl.isContextLost()) {
    throw new Error(gl.getShaderInfoLog(s) || 'shader');
  }
  return s;
}

// Answers { draw(uniforms) } or throws when the program cannot be built.
export function fullScreenProgram(gl, fragment) {
  const program = gl.createProgram();
  gl.attachShader(program, shader(gl, gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(program, shader(gl, gl.FRAGMENT_SHADER, fragment));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    throw new Error(gl.getProgramInfoLog(program) || 'program');
  }
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(program, 'a_pos');
  const locations = new Map();
  const where = (name) => {
    if (!locations.has(name)) locations.set(name, gl.getUniformLocation(program, name));
    return locations.get(name);
  };
  return {
    draw(uniforms) {
      gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
      gl.useProgram(program);
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.enableVertexAttribArray(pos);
      gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
      for (const [name, value] of Object.entries(uniforms)) {
        if (Array.isArray(value)) gl[`uniform${value.length}f`](where(name), ...value);
        else gl.uniform1f(where(name), value);
      }
      gl.drawArrays(gl.TRIANGLES, 0, 3);
    },
  };
}

// Mesa's and Chromium's rasterisers on the processor: every shader pixel is paid for by a core.
const SOFTWARE_RENDERERS = /llvmpipe|softpipe|swiftshader/i;

// True when the context's pictures are drawn by the processor rather than a graphics card.
export function softwareRendered(gl) {
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER);
  return SOFTWARE_RENDERERS.test(String(name ?? ''));
}

// Sizes the canvas's drawing buffer to its box times the factor, at least 2 x 2.
export function fitCanvas(canvas, factor) {
  const w = Math.max(2, Math.round(canvas.clientWidth * factor));
  const h = Math.max(2, Math.round(canvas.clientHeight * factor));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
}

// What both shaders know of the page: its size in CSS pixels, the drawing buffer's, the scale,
// the crest, and the theme's hue turn and grey mix. page() is the fragment in CSS pixels from
// the top left; horizon(p) its distance above the planet's surface.
export const FRAME_GLSL = `
precision highp float;
uniform vec2 u_size;
uniform vec2 u_buf;
uniform float u_scale;
uniform float u_crest;
uniform float u_hue;
uniform float u_sat;
vec2 page() { return vec2(gl_FragCoord.x, u_buf.y - gl_FragCoord.y) / u_buf * u_size; }
vec2 planetCentre() { return vec2(u_size.x * 0.5, u_crest + 2308.0 * u_scale); }
float horizon(vec2 p) { return length(p - planetCentre()) - 2308.0 * u_scale; }
// The hue turn of CSS's hue-rotate(), then the mix towards grey.
vec3 themed(vec3 c) {
  float a = radians(u_hue);
  float cs = cos(a), sn = sin(a);
  vec3 r0 = vec3(0.213 + 0.787 * cs - 0.213 * sn, 0.715 - 0.715 * cs - 0.715 * sn, 0.072 - 0.072 * cs + 0.928 * sn);
  vec3 r1 = vec3(0.213 - 0.213 * cs + 0.143 * sn, 0.715 + 0.285 * cs + 0.140 * sn, 0.072 - 0.072 * cs - 0.283 * sn);
  vec3 r2 = vec3(0.213 - 0.213 * cs - 0.787 * sn, 0.715 - 0.715 * cs + 0.715 * sn, 0.072 + 0.928 * cs + 0.072 * sn);
  vec3 turned = clamp(vec3(dot(r0, c), dot(r1, c), dot(r2, c)), 0.0, 1.0);
  float grey = dot(turned, vec3(0.213, 0.715, 0.072));
  return mix(vec3(grey), turned, u_sat);
}`;

export function frameUniforms(canvas, { crest, k, hue, saturation }) {
  return {
    u_size: [canvas.clientWidth, canvas.clientHeight],
    u_buf: [canvas.width, canvas.height],
    u_scale: k,
    u_crest: crest,
    u_hue: hue,
    u_sat: saturation,
  };
}
