// Room-level live events that reach the client both as the gateway's "server_event" messages and
// on the broadcast channels: room messages and voice-room occupancy.
//
// Exports: applyRoomEvent(event, payload, withAvatar) -> true when the event was one of these
import { get } from 'svelte/store';
import { text, toRoomMessage, toVoiceParticipant, type Payload } from '../core/payload';
import { addRoomMessage, updateRoomMessage, removeRoomMessage } from './messages';
import { setRoomParticipant, removeRoomParticipant } from './servers';
import { voiceState, addVoiceParticipant, removeVoiceParticipant } from './voice';

function inVoiceRoom(roomId: string): boolean {
  const current = get(voiceState).roomId;
  return current !== null && current === roomId;
}

// withAvatar: whether a joining voice participant takes its avatar from the payload (the
// channels carry it; the gateway's form does not).
export function applyRoomEvent(event: string, p: Payload, withAvatar: boolean): boolean {
  switch (event) {
    case 'room_message':
      addRoomMessage(toRoomMessage(p));
      return true;
    case 'room_message_edited':
      updateRoomMessage(toRoomMessage(p));
      return true;
    case 'room_message_deleted': {
      const roomId = text(p, 'room_id', 'roomId');
      const messageId = text(p, 'message_id', 'messageId');
      if (roomId && messageId) removeRoomMessage(roomId, messageId);
      return true;
    }
    case 'voice_room_user_joined': {
      const roomId = text(p, 'room_id', 'roomId');
      const participant = toVoiceParticipant(p, withAvatar);
      setRoomParticipant(text(p, 'server_id', 'serverId'), roomId, participant);
      if (inVoiceRoom(roomId)) addVoiceParticipant(participant);
      return true;
    }
    case 'voice_room_user_left': {
      const roomId = text(p, 'room_id', 'roomId');
      const userId = text(p, 'user_id', 'userId');
      removeRoomParticipant(text(p, 'server_id', 'serverId'), roomId, userId);
      if (inVoiceRoom(roomId)) removeVoiceParticipant(userId);
      return true;
    }
    default:
      return false;
  }
}
