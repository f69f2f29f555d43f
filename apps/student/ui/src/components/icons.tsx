// The eight glyphs the screens use, hidden from assistive technology unless a caller
// says otherwise.

import type { SVGProps } from 'react';
import ArrowRightFromSquare from '@gravity-ui/icons/ArrowRightFromSquare';
import ArrowRotateRight from '@gravity-ui/icons/ArrowRotateRight';
import Comment from '@gravity-ui/icons/Comment';
import File from '@gravity-ui/icons/File';
import Folder from '@gravity-ui/icons/Folder';
import Hand from '@gravity-ui/icons/Hand';
import Lock from '@gravity-ui/icons/Lock';
import Power from '@gravity-ui/icons/Power';

type IconProps = SVGProps<SVGSVGElement>;
type Glyph = (props: IconProps) => React.ReactElement;

function hidden(Glyph: Glyph) {
  return function Icon(props: IconProps) {
    return <Glyph aria-hidden="true" focusable="false" {...props} />;
  };
}

export const LockIcon = hidden(Lock);
export const RestartIcon = hidden(ArrowRotateRight);
export const ShutdownIcon = hidden(Power);
export const LogOutIcon = hidden(ArrowRightFromSquare);
export const MessageIcon = hidden(Comment);
export const FileIcon = hidden(File);
export const FolderIcon = hidden(Folder);
export const HandIcon = hidden(Hand);
