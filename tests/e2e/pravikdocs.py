"""What the Pravik end-to-end tests share: the pieces of its documents, the
component-ID and Traq files the staging writes, images from the simulator's
image builder, and the debug log's messages."""

import re
import subprocess
import tempfile
from pathlib import Path

from simharness import BUILD_DIR

DECL = '<?xml version="1.0" encoding="UTF-8" ?>'
DEVICE = '<Device componentID= "159" display="BIOS" impactsTPMmeasurements="TRUE">'
STAMP = re.compile(r"^ \d\d/\d\d/\d\d -- (0\d|1[0-2]):[0-5]\d:[0-5]\d (AM|PM) :: ")

COMPONENT_FILE = (
    '<Wrapper name="BIOS" filePathName="FmpUpdateWrapper.efi" digitalSignature="false" timeout="300" >'
    '<SupportedDevices><Device componentID="159" impactsTPMmeasurements="true" fieldservice="forced" >'
    '<FmpInfo vendorcode="" vendorcodetype="UINT32" FileExtension=".hdr" fmpGUID="true" /></Device>'
    '</SupportedDevices><Inventory supported="true" source="Device" />'
    '<Update supported="true" rollback="true" validationNeeded="true" /></Wrapper>\n')
TRAQ_FILE = ('<?xml version="1.0" encoding="UTF-8" ?><TRAQ><Record type="0" blockid="6" reboot_required="1" '
             'reboot_type="1" timeout="300" returncode="0" retrycount="0" '
             'cmd="FmpUpdateWrapper.efi /u frmw:\\159\\159.xml ramfs:\\output.xml" /></TRAQ>\n')


def mkhdr(*fields):
    """Bytes of an image written by the simulator's image builder."""
    with tempfile.TemporaryDirectory(dir=BUILD_DIR) as d:
        out = Path(d) / "x.hdr"
        subprocess.run([str(BUILD_DIR / "sim" / "bin" / "mkhdr"), str(out)] + list(fields), check=True)
        return out.read_bytes()


def inventory(version):
    """The inventory document of a BIOS that reports `version`."""
    return (DECL + '<ZALInventory lang="en">' + DEVICE + '<Application componentType= "BIOS" version="%s" '
            'display = "BIOS" /></Device></ZALInventory>' % version)


def log_messages(path):
    """The debug log's lines with their time stamps taken off."""
    out = []
    for line in path.read_text().split("\n")[:-1]:
        m = STAMP.match(line)
        out.append(line[m.end():] if m else line)
    return out
