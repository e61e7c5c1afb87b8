#!/usr/bin/env node
// Signs Kestrum upload and removal parameters with Node.js's crypto module.
//
// As a program: KESTRUM_TOKEN=... node sign.mjs APPKEY FILE_PATH [SECONDS_VALID] prints the signed query string.
// As a module: import { sign, signedQuery } from "./sign.mjs".
import { createHmac } from "node:crypto";
import { pathToFileURL } from "node:url";

// HMAC-SHA1, keyed with the token, over the base64 of appkey + filePath + date, in lowercase hex.
export function sign(token, appkey, filePath, date) {
  const encoded = Buffer.from(`${appkey}${filePath}${date}`, "utf8").toString("base64");
  return createHmac("sha1", token).update(encoded).digest("hex");
}

// The query string appkey=..&date=..&file_path=..&sign=.. for an upload valid that long, or a removal.
export function signedQuery(token, appkey, filePath, secondsValid = 600) {
  const date = Math.floor(Date.now() / 1000) + secondsValid;
  // URLSearchParams writes a blank as "+", which the service reads back as a blank.
  return new URLSearchParams({
    appkey,
    date: String(date),
    file_path: filePath,
    sign: sign(token, appkey, filePath, date),
  }).toString();
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const token = process.env.KESTRUM_TOKEN;
  const [appkey, filePath, secondsValid] = process.argv.slice(2);
  if (!token) {
    console.error("set KESTRUM_TOKEN to the service token");
    process.exit(3);
  }
  if (appkey === undefined || filePath === undefined) {
    console.error("usage: sign.mjs APPKEY FILE_PATH [SECONDS_VALID]");
    process.exit(2);
  }
  console.log(signedQuery(token, appkey, filePath, secondsValid === undefined ? 600 : Number(secondsValid)));
}
