// A module under a key with a space and Chinese characters.
export const mark = '模块已加载';
