// How the interface and backend benchmarks print a figure: one `name: value unit` line, the
// form bench/run collects.
export const figure = (name: string, value: number, unit: string) => console.log(`${name}: ${value.toFixed(1)} ${unit}`);
