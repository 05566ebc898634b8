#!/usr/bin/env bash
# Builds the test installer packages: a real MSI (wixl) carrying the simulated wireguard.exe and wg.exe,
# signed (osslsigncode) under a test root made here with openssl. Nothing secret is kept in the tree:
# every key is made fresh in the output folder's work area.
#
#   make-package.sh WINHOST_EXE OUT_DIR
#
# OUT_DIR receives:
#   root.pem               the test root (tests trust it through SSL_CERT_FILE)
#   wireguard.msi          signed by "WireGuard LLC" under the root
#   other-publisher.msi    signed correctly under the same root by another publisher
#   lookalike.msi          signed under the root by a subject that only mentions "WireGuard LLC"
#   untrusted.msi          signed by "WireGuard LLC" under a root nobody trusts
#   unsigned.msi           the package without a signature
set -euo pipefail

winhost=$1
out=$2
work="$out/work"
rm -rf "$work"
mkdir -p "$work/stage" "$out"

cp "$winhost" "$work/stage/wireguard.exe"
cp "$winhost" "$work/stage/wg.exe"
cat > "$work/wireguard.wxs" <<'WXS'
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="WireGuard" Language="1033" Version="0.5.3" Manufacturer="WireGuard LLC"
           UpgradeCode="5e5a1da5-ba36-404d-92ec-41050d1c799c">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="wireguard.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="WireGuard">
          <Component Id="Main" Guid="b8b0c5a4-4b5e-4c49-9c67-0c6cde3b5d01" Win64="yes">
            <File Id="wireguard.exe" Name="wireguard.exe" Source="stage/wireguard.exe" KeyPath="yes"/>
            <File Id="wg.exe" Name="wg.exe" Source="stage/wg.exe"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="WireGuardFeature" Level="1">
      <ComponentRef Id="Main"/>
    </Feature>
  </Product>
</Wix>
WXS
(cd "$work" && wixl -a x64 -o unsigned.msi wireguard.wxs)

root() {  # root NAME SUBJECT
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.pem" -days 3650 \
    -subj "$2" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
}
cat > "$work/codesign.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
signer() {  # signer NAME SUBJECT ROOT
  openssl req -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" -set_serial "0x$(openssl rand -hex 16)" \
    -out "$work/$1.pem" -days 3650 -extfile "$work/codesign.ext" 2>/dev/null
}
sign() {  # sign SIGNER OUTPUT
  osslsigncode sign -certs "$work/$1.pem" -key "$work/$1.key" -h sha256 -n WireGuard \
    -in "$work/unsigned.msi" -out "$work/$2" >/dev/null
}

root testroot "/CN=Karvelo Test Root"
root otherroot "/CN=Untrusted Test Root"
signer wireguard "/C=US/O=WireGuard LLC/CN=WireGuard LLC" testroot
signer other "/C=US/O=Other Software Ltd/CN=Other Software Ltd" testroot
signer lookalike "/C=US/O=Not WireGuard LLC/OU=WireGuard LLC/CN=WireGuard LLC Tools" testroot
signer stranger "/C=US/O=WireGuard LLC/CN=WireGuard LLC" otherroot
sign wireguard wireguard.msi
sign other other-publisher.msi
sign lookalike lookalike.msi
sign stranger untrusted.msi

cp "$work/testroot.pem" "$out/root.pem"
for f in wireguard.msi other-publisher.msi lookalike.msi untrusted.msi unsigned.msi; do
  cp "$work/$f" "$out/$f"
done
rm -rf "$work"
